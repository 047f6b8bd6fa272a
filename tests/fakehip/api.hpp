// The stand-in's implementation of each HIP entry point; entry.cpp exports
// them under the runtime's names. Kept as C++ names here so that the control
// library itself exports no HIP symbol (a variant that leaves one out must
// really lack it).
#pragma once

#include <cstddef>

namespace quorvane::fakehip::api {

const char* GetErrorString(int status);
int GetDeviceCount(int* count);
int DeviceGetAttribute(int* value, int attribute, int device);
int GetDeviceProperties(void* properties, int device);
int RuntimeGetVersion(int* version);
int DriverGetVersion(int* version);
int SetDevice(int device);
int SetDeviceFlags(unsigned flags);
int GetDeviceFlags(unsigned* flags);
int MemGetInfo(size_t* freeBytes, size_t* totalBytes);
int Malloc(void** pointer, size_t bytes);
int Free(void* pointer);
int HostMalloc(void** pointer, size_t bytes, unsigned flags);
int HostFree(void* pointer);
int MemcpyAsync(void* destination, const void* source, size_t bytes, int kind, void* stream);
int MemsetAsync(void* destination, int value, size_t bytes, void* stream);
int StreamCreateWithFlags(void** stream, unsigned flags);
int StreamSynchronize(void* stream);
int StreamDestroy(void* stream);
int ModuleLoadData(void** module, const void* image);
int ModuleUnload(void* module);
int ModuleGetFunction(void** function, void* module, const char* name);
int ModuleLaunchKernel(void* function, unsigned gridX, unsigned gridY, unsigned gridZ, unsigned blockX,
                       unsigned blockY, unsigned blockZ, unsigned sharedBytes, void* stream, void** parameters,
                       void** extra);

}  // namespace quorvane::fakehip::api
