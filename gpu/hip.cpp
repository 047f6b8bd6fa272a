/*
 * Forwards each HIP call to a function found at run time in the shared library. A wrapper asks its
 * Entry for the address; the Entry looks it up once, opening the library through Library() if
 * needed, and keeps it in an atomic. So the program starts without the runtime installed, and its
 * absence shows as an exception at the first call. Wrappers return the raw status, which Check
 * turns into an exception with the runtime's own text. SelectDevice combines several wrappers into
 * the setup that must precede work on a device.
 */
#include "gpu/hip.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <string>
#include <type_traits>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"

namespace quorvane::gpu {
namespace {

// The opened library. Two threads opening at once both store the same handle
// (dlopen counts references), so no lock is needed.
std::atomic<void*> gLibrary{nullptr};

// A failed open stores nothing, so the next call tries again. The handle is never closed, which
// keeps the addresses held by the entries valid.
void* Library() {
    if (void* handle = gLibrary.load(std::memory_order_acquire)) return handle;
    // RTLD_NOW resolves undefined functions at open, so a broken dependency fails here rather than
    // in the middle of a later call. RTLD_LOCAL keeps the library's symbols out of the lookup for
    // libraries loaded afterwards.
    void* handle = ::dlopen(Hip::kFileName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror may return null, so the message has a fallback text.
        const char* text = ::dlerror();
        throw DllNotFoundException("Unable to load shared library '" + std::string(Hip::kLibraryName) +
                                   "': " + (text ? text : "not found"));
    }
    gLibrary.store(handle, std::memory_order_release);
    return handle;
}

// One bound entry point: the address is looked up on the first call and kept;
// while the library lacks it, every call looks again and fails.
template <typename Signature>
class Entry {
public:
    // Being constexpr, it lets the entries below be initialised at compile time, so they do not
    // depend on the order of static initialisation.
    explicit constexpr Entry(const char* name) : name_(name) {}

    // Needs no lock: threads racing on the first call find the same address and store the same
    // value. Raises DllNotFoundException when the library cannot be opened and
    // EntryPointNotFoundException when it lacks the name.
    Signature* Get() {
        if (void* address = address_.load(std::memory_order_acquire)) return reinterpret_cast<Signature*>(address);
        void* library = Library();
        ::dlerror();
        void* address = ::dlsym(library, name_);
        if (!address) {
            throw EntryPointNotFoundException("Unable to find an entry point named '" + std::string(name_) +
                                              "' in native library '" + Hip::kLibraryName + "'.");
        }
        address_.store(address, std::memory_order_release);
        return reinterpret_cast<Signature*>(address);
    }

private:
    // Only the pointer is kept, so the name must outlive the entry; the string literals below do.
    const char* name_;
    std::atomic<void*> address_{nullptr};
};

// The entry points, declared from their published C signatures.
using GetErrorStringFn = const char*(int);
using IntOutFn = int(int*);
using GetAttributeFn = int(int*, int, int);
using GetPropertiesFn = int(void*, int);
using SetDeviceFn = int(int);
using SetFlagsFn = int(unsigned);
using GetFlagsFn = int(unsigned*);
using MemGetInfoFn = int(size_t*, size_t*);
using MallocFn = int(void**, size_t);
using FreeFn = int(void*);
using HostMallocFn = int(void**, size_t, unsigned);
using CopyFn = int(void*, const void*, size_t, int, void*);
using ClearFn = int(void*, int, size_t, void*);
using StreamCreateFn = int(void**, unsigned);
using ModuleLoadFn = int(void**, const void*);
using FunctionFn = int(void**, void*, const char*);
using LaunchFn = int(void*, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, void*, void**,
                     void**);

// dlsym returns an untyped address, so nothing checks a signature against the library: a wrong
// alias compiles and then corrupts the call. Functions of the same shape share an alias, which is
// why the stream and module calls use FreeFn.
Entry<GetErrorStringFn> eGetErrorString("hipGetErrorString");
Entry<IntOutFn> eGetDeviceCount("hipGetDeviceCount");
Entry<GetAttributeFn> eGetAttribute("hipDeviceGetAttribute");
// The suffix selects the R0600 structure layout, so this name, kHipPropertiesSize and the field
// offsets must change together.
Entry<GetPropertiesFn> eGetProperties("hipGetDevicePropertiesR0600");
Entry<IntOutFn> eRuntimeVersion("hipRuntimeGetVersion");
Entry<IntOutFn> eDriverVersion("hipDriverGetVersion");
Entry<SetDeviceFn> eSetDevice("hipSetDevice");
Entry<SetFlagsFn> eSetDeviceFlags("hipSetDeviceFlags");
Entry<GetFlagsFn> eGetDeviceFlags("hipGetDeviceFlags");
Entry<MemGetInfoFn> eMemGetInfo("hipMemGetInfo");
Entry<MallocFn> eMalloc("hipMalloc");
Entry<FreeFn> eFree("hipFree");
Entry<HostMallocFn> eHostMalloc("hipHostMalloc");
Entry<FreeFn> eHostFree("hipHostFree");
Entry<CopyFn> eCopy("hipMemcpyAsync");
Entry<ClearFn> eClear("hipMemsetAsync");
Entry<StreamCreateFn> eStreamCreate("hipStreamCreateWithFlags");
Entry<FreeFn> eSynchronize("hipStreamSynchronize");
Entry<FreeFn> eStreamDestroy("hipStreamDestroy");
Entry<ModuleLoadFn> eModuleLoad("hipModuleLoadData");
Entry<FreeFn> eModuleUnload("hipModuleUnload");
Entry<FunctionFn> eFunction("hipModuleGetFunction");
Entry<LaunchFn> eLaunch("hipModuleLaunchKernel");

// MemGetInfo passes uint64_t pointers where the runtime expects size_t pointers, which needs the
// two to be the same type.
static_assert(std::is_same_v<size_t, uint64_t>);

}  // namespace

const char* Hip::GetErrorString(int status) { return eGetErrorString.Get()(status); }

// The output is cleared before Get(), which can throw, so it holds 0 even when the entry point is
// missing. The other wrappers with an output follow the same order.
int Hip::GetDeviceCount(int* count) {
    *count = 0;
    auto* fn = eGetDeviceCount.Get();
    return fn(count);
}

int Hip::GetAttribute(int* value, int attribute, int device) {
    *value = 0;
    auto* fn = eGetAttribute.Get();
    return fn(value, attribute, device);
}

int Hip::GetProperties(void* properties, int device) {
    std::memset(properties, 0, kHipPropertiesSize);
    auto* fn = eGetProperties.Get();
    return fn(properties, device);
}

int Hip::RuntimeVersion(int* version) {
    *version = 0;
    auto* fn = eRuntimeVersion.Get();
    return fn(version);
}

int Hip::DriverVersion(int* version) {
    *version = 0;
    auto* fn = eDriverVersion.Get();
    return fn(version);
}

// Affects only the calling thread, so each thread that uses a device has to call it.
int Hip::SetDevice(int device) { return eSetDevice.Get()(device); }
int Hip::SetDeviceFlags(unsigned flags) { return eSetDeviceFlags.Get()(flags); }

int Hip::GetDeviceFlags(unsigned* flags) {
    *flags = 0;
    auto* fn = eGetDeviceFlags.Get();
    return fn(flags);
}

int Hip::MemGetInfo(uint64_t* freeBytes, uint64_t* totalBytes) {
    *freeBytes = 0;
    *totalBytes = 0;
    auto* fn = eMemGetInfo.Get();
    return fn(freeBytes, totalBytes);
}

int Hip::Malloc(void** pointer, uint64_t bytes) {
    *pointer = nullptr;
    auto* fn = eMalloc.Get();
    return fn(pointer, bytes);
}

int Hip::Free(void* pointer) { return eFree.Get()(pointer); }

int Hip::HostMalloc(void** pointer, uint64_t bytes, unsigned flags) {
    *pointer = nullptr;
    auto* fn = eHostMalloc.Get();
    return fn(pointer, bytes, flags);
}

int Hip::HostFree(void* pointer) { return eHostFree.Get()(pointer); }

// The copy is queued and may still be running on return: both buffers must stay valid, and the
// source unchanged, until the stream is synchronized. `kind` gives the direction and must fit the
// two pointers.
int Hip::Copy(void* destination, const void* source, uint64_t bytes, int kind, void* stream) {
    return eCopy.Get()(destination, source, bytes, kind, stream);
}

// Queued like Copy; `value` is written to every byte, and `bytes` counts bytes, not words.
int Hip::Clear(void* destination, int value, uint64_t bytes, void* stream) {
    return eClear.Get()(destination, value, bytes, stream);
}

int Hip::StreamCreate(void** stream, unsigned flags) {
    *stream = nullptr;
    auto* fn = eStreamCreate.Get();
    return fn(stream, flags);
}

// Blocks until all work queued on the stream has finished; a failure of earlier queued work can
// surface here.
int Hip::Synchronize(void* stream) { return eSynchronize.Get()(stream); }
int Hip::StreamDestroy(void* stream) { return eStreamDestroy.Get()(stream); }

int Hip::ModuleLoad(void** module, const void* image) {
    *module = nullptr;
    auto* fn = eModuleLoad.Get();
    return fn(module, image);
}

int Hip::ModuleUnload(void* module) { return eModuleUnload.Get()(module); }

int Hip::Function(void** function, void* module, const char* name) {
    *function = nullptr;
    auto* fn = eFunction.Get();
    return fn(function, module, name);
}

// The grid counts blocks, not threads: gridX 8192 with blockX 32 starts 262144 threads.
// `parameters` holds one pointer per kernel argument, each to the argument's value.
int Hip::Launch(void* function, unsigned gridX, unsigned gridY, unsigned gridZ, unsigned blockX, unsigned blockY,
                unsigned blockZ, unsigned sharedBytes, void* stream, void** parameters, void** extra) {
    return eLaunch.Get()(function, gridX, gridY, gridZ, blockX, blockY, blockZ, sharedBytes, stream, parameters,
                         extra);
}

void Hip::Check(int status) {
    if (status == 0) return;
    // This lookup can itself raise EntryPointNotFoundException, which then takes the place of the
    // exception for `status`. Callers that handle runtime failures therefore need to expect both
    // kinds.
    const char* text = GetErrorString(status);
    std::string message = "HIP " + FormatInt(status) + ": ";
    // The text comes from outside the program, so it is made valid UTF-8 before it enters the
    // message.
    if (text) message += SanitizeUtf8(std::string_view(text));
    throw InvalidOperationException(message);
}

SelectedDevice SelectDevice(int device) {
    // Must come first: the flag and memory calls below take no device index and act on the current
    // device.
    Hip::Check(Hip::SetDevice(device));
    unsigned flags = 0;
    Hip::Check(Hip::GetDeviceFlags(&flags));
    // With blocking sync a thread waiting in Synchronize sleeps instead of spinning on a CPU core.
    if (flags != kHipDeviceScheduleBlockingSync) Hip::Check(Hip::SetDeviceFlags(kHipDeviceScheduleBlockingSync));
    int integrated = 0;
    Hip::Check(Hip::GetAttribute(&integrated, kHipAttributeIntegrated, device));
    SelectedDevice selected;
    selected.Integrated = integrated != 0;
    // Free memory is a snapshot; other users of the device can change it before the caller
    // allocates.
    Hip::Check(Hip::MemGetInfo(&selected.FreeMemory, &selected.TotalMemory));
    return selected;
}

}  // namespace quorvane::gpu
