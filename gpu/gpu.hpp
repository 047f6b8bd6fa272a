// What the host calls of the GPU engine: discovery (GpuMiner::Devices with its
// reason), the GpuDevice record, the GpuMiner and the bundle reader.
#pragma once

#include "gpu/bundle.hpp"
#include "gpu/device.hpp"
#include "gpu/gpu_miner.hpp"
