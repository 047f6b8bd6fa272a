// libamdhip64.so of the stand-in: the HIP entry points, each forwarding to the
// control library. A variant build defines FAKEHIP_OMIT_<entry> to leave that
// entry point out.
#include "tests/fakehip/api.hpp"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace api = quorvane::fakehip::api;

#ifndef FAKEHIP_OMIT_hipGetErrorString
EXPORT const char* hipGetErrorString(int status) { return api::GetErrorString(status); }
#endif
#ifndef FAKEHIP_OMIT_hipGetDeviceCount
EXPORT int hipGetDeviceCount(int* count) { return api::GetDeviceCount(count); }
#endif
#ifndef FAKEHIP_OMIT_hipDeviceGetAttribute
EXPORT int hipDeviceGetAttribute(int* value, int attribute, int device) {
    return api::DeviceGetAttribute(value, attribute, device);
}
#endif
#ifndef FAKEHIP_OMIT_hipGetDevicePropertiesR0600
EXPORT int hipGetDevicePropertiesR0600(void* properties, int device) {
    return api::GetDeviceProperties(properties, device);
}
#endif
#ifndef FAKEHIP_OMIT_hipRuntimeGetVersion
EXPORT int hipRuntimeGetVersion(int* version) { return api::RuntimeGetVersion(version); }
#endif
#ifndef FAKEHIP_OMIT_hipDriverGetVersion
EXPORT int hipDriverGetVersion(int* version) { return api::DriverGetVersion(version); }
#endif
#ifndef FAKEHIP_OMIT_hipSetDevice
EXPORT int hipSetDevice(int device) { return api::SetDevice(device); }
#endif
#ifndef FAKEHIP_OMIT_hipSetDeviceFlags
EXPORT int hipSetDeviceFlags(unsigned flags) { return api::SetDeviceFlags(flags); }
#endif
#ifndef FAKEHIP_OMIT_hipGetDeviceFlags
EXPORT int hipGetDeviceFlags(unsigned* flags) { return api::GetDeviceFlags(flags); }
#endif
#ifndef FAKEHIP_OMIT_hipMemGetInfo
EXPORT int hipMemGetInfo(size_t* freeBytes, size_t* totalBytes) { return api::MemGetInfo(freeBytes, totalBytes); }
#endif
#ifndef FAKEHIP_OMIT_hipMalloc
EXPORT int hipMalloc(void** pointer, size_t bytes) { return api::Malloc(pointer, bytes); }
#endif
#ifndef FAKEHIP_OMIT_hipFree
EXPORT int hipFree(void* pointer) { return api::Free(pointer); }
#endif
#ifndef FAKEHIP_OMIT_hipHostMalloc
EXPORT int hipHostMalloc(void** pointer, size_t bytes, unsigned flags) { return api::HostMalloc(pointer, bytes, flags); }
#endif
#ifndef FAKEHIP_OMIT_hipHostFree
EXPORT int hipHostFree(void* pointer) { return api::HostFree(pointer); }
#endif
#ifndef FAKEHIP_OMIT_hipMemcpyAsync
EXPORT int hipMemcpyAsync(void* destination, const void* source, size_t bytes, int kind, void* stream) {
    return api::MemcpyAsync(destination, source, bytes, kind, stream);
}
#endif
#ifndef FAKEHIP_OMIT_hipMemsetAsync
EXPORT int hipMemsetAsync(void* destination, int value, size_t bytes, void* stream) {
    return api::MemsetAsync(destination, value, bytes, stream);
}
#endif
#ifndef FAKEHIP_OMIT_hipStreamCreateWithFlags
EXPORT int hipStreamCreateWithFlags(void** stream, unsigned flags) { return api::StreamCreateWithFlags(stream, flags); }
#endif
#ifndef FAKEHIP_OMIT_hipStreamSynchronize
EXPORT int hipStreamSynchronize(void* stream) { return api::StreamSynchronize(stream); }
#endif
#ifndef FAKEHIP_OMIT_hipStreamDestroy
EXPORT int hipStreamDestroy(void* stream) { return api::StreamDestroy(stream); }
#endif
#ifndef FAKEHIP_OMIT_hipModuleLoadData
EXPORT int hipModuleLoadData(void** module, const void* image) { return api::ModuleLoadData(module, image); }
#endif
#ifndef FAKEHIP_OMIT_hipModuleUnload
EXPORT int hipModuleUnload(void* module) { return api::ModuleUnload(module); }
#endif
#ifndef FAKEHIP_OMIT_hipModuleGetFunction
EXPORT int hipModuleGetFunction(void** function, void* module, const char* name) {
    return api::ModuleGetFunction(function, module, name);
}
#endif
#ifndef FAKEHIP_OMIT_hipModuleLaunchKernel
EXPORT int hipModuleLaunchKernel(void* function, unsigned gridX, unsigned gridY, unsigned gridZ, unsigned blockX,
                                 unsigned blockY, unsigned blockZ, unsigned sharedBytes, void* stream,
                                 void** parameters, void** extra) {
    return api::ModuleLaunchKernel(function, gridX, gridY, gridZ, blockX, blockY, blockZ, sharedBytes, stream,
                                   parameters, extra);
}
#endif
