// The run-time binding to AMD's HIP runtime (libamdhip64.so). Only the GPU
// engine (discovery and GpuMiner) calls it. The library is opened with dlopen
// on first use and never linked; a failed open is tried again at the next call.
// Each entry point is looked up on its first call and kept; a missing one is
// looked up again on every call and raises EntryPointNotFoundException.
//
// Every operation that returns a value through a pointer zeroes it before the
// call, so a call that fails without writing leaves 0 behind. Each returns the
// runtime's status unchanged; callers pass it to Hip::Check.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane::gpu {

// Size of the runtime's device properties structure (R0600 layout) and the
// offsets of the two fields the system reads.
inline constexpr size_t kHipPropertiesSize = 1472;
inline constexpr size_t kHipPropertiesNameOffset = 0;
inline constexpr size_t kHipPropertiesArchOffset = 1160;
inline constexpr size_t kHipPropertiesTextMax = 256;

inline constexpr int kHipDeviceScheduleBlockingSync = 4;
inline constexpr int kHipAttributeIntegrated = 16;
inline constexpr unsigned kHipStreamNonBlocking = 1;
inline constexpr unsigned kHipHostMallocDefault = 0;
inline constexpr int kHipCopyHostToDevice = 1;
inline constexpr int kHipCopyDeviceToHost = 2;

class Hip {
public:
    // The file name opened and the library name used in messages.
    static constexpr const char* kFileName = "libamdhip64.so";
    static constexpr const char* kLibraryName = "amdhip64";

    static const char* GetErrorString(int status);
    static int GetDeviceCount(int* count);
    static int GetAttribute(int* value, int attribute, int device);
    // `properties` must hold kHipPropertiesSize bytes; all of them are zeroed first.
    static int GetProperties(void* properties, int device);
    static int RuntimeVersion(int* version);
    static int DriverVersion(int* version);
    static int SetDevice(int device);
    static int SetDeviceFlags(unsigned flags);
    static int GetDeviceFlags(unsigned* flags);
    static int MemGetInfo(uint64_t* freeBytes, uint64_t* totalBytes);
    static int Malloc(void** pointer, uint64_t bytes);
    static int Free(void* pointer);
    static int HostMalloc(void** pointer, uint64_t bytes, unsigned flags);
    static int HostFree(void* pointer);
    static int Copy(void* destination, const void* source, uint64_t bytes, int kind, void* stream);
    static int Clear(void* destination, int value, uint64_t bytes, void* stream);
    static int StreamCreate(void** stream, unsigned flags);
    static int Synchronize(void* stream);
    static int StreamDestroy(void* stream);
    static int ModuleLoad(void** module, const void* image);
    static int ModuleUnload(void* module);
    static int Function(void** function, void* module, const char* name);
    static int Launch(void* function, unsigned gridX, unsigned gridY, unsigned gridZ, unsigned blockX,
                      unsigned blockY, unsigned blockZ, unsigned sharedBytes, void* stream,
                      void** parameters, void** extra);

    // Returns when status is 0; otherwise raises InvalidOperationException
    // "HIP " + status + ": " + the runtime's text for it (nothing after the
    // blank when the runtime has no text).
    static void Check(int status);
};

// Makes `device` current on the calling thread with blocking-sync scheduling
// (set only when the flags differ), then reads its integrated flag and memory
// figures: the steps discovery and the miner both begin with.
struct SelectedDevice {
    bool Integrated = false;
    uint64_t FreeMemory = 0;
    uint64_t TotalMemory = 0;
};
SelectedDevice SelectDevice(int device);

}  // namespace quorvane::gpu
