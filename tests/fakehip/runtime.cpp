// The stand-in HIP runtime: simulated devices with sparse fake device memory,
// one worker thread per stream, the kernels of test bundles (stub and real
// Argon2id), injected failures, and checks of what the caller must do.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "pow/blake.hpp"
#include "pow/kernel.hpp"
#include "tests/fakehip/api.hpp"
#include "tests/fakehip/fakehip.hpp"

namespace quorvane::fakehip {
namespace {

constexpr uint64_t kPageBytes = 64 * 1024;
constexpr uint64_t kLaneBytes = uint64_t{1} << 31;
constexpr uint64_t kDeviceBase = uint64_t{0x1000} << 32;  // fake device addresses start at 16 TiB
constexpr uint64_t kAllocationAlign = uint64_t{2} << 20;
constexpr size_t kPropertiesSize = 1472;
constexpr size_t kArchOffset = 1160;
constexpr uint64_t kTableBytes = 4194304;
constexpr uint64_t kSeedMagic = 0x4445455356514651;  // seed record of a stub lane
constexpr uint64_t kFillMagic = 0x4c4c494656514651;  // fill record of a stub lane
constexpr uint32_t kTableMarker = 0x7ab1e5ed;
constexpr uint32_t kBlocks = uint32_t{1} << 21;
constexpr uint32_t kSegment = kBlocks / 4;
constexpr uint32_t kIndependentBlocks = kBlocks / 2;

// ---------------------------------------------------------------- state

struct DeviceBuffer {
    uint64_t address = 0;
    uint64_t size = 0;
    int device = 0;
    bool written = false;        // some copy or kernel wrote into it
    bool tableReady = false;     // "addresses" filled it
    bool resultsCleared = false; // its first 8 bytes were cleared since the last "evaluate"
    int queuedUses = 0;          // queued stream work that touches it
    std::mutex pagesMutex;
    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages;

    uint8_t* Page(uint64_t index) {
        std::lock_guard lock(pagesMutex);
        auto& page = pages[index];
        if (!page) page.reset(new uint8_t[kPageBytes]());
        return page.get();
    }
    void Read(uint64_t offset, void* out, uint64_t n) {
        auto* o = static_cast<uint8_t*>(out);
        while (n > 0) {
            uint64_t in = offset % kPageBytes, take = std::min(n, kPageBytes - in);
            std::memcpy(o, Page(offset / kPageBytes) + in, take);
            o += take, offset += take, n -= take;
        }
    }
    void Write(uint64_t offset, const void* data, uint64_t n) {
        auto* d = static_cast<const uint8_t*>(data);
        while (n > 0) {
            uint64_t in = offset % kPageBytes, take = std::min(n, kPageBytes - in);
            std::memcpy(Page(offset / kPageBytes) + in, d, take);
            d += take, offset += take, n -= take;
        }
    }
    void Set(uint64_t offset, uint8_t value, uint64_t n) {
        while (n > 0) {
            uint64_t in = offset % kPageBytes, take = std::min(n, kPageBytes - in);
            std::memset(Page(offset / kPageBytes) + in, value, take);
            offset += take, n -= take;
        }
    }
};
using BufferPtr = std::shared_ptr<DeviceBuffer>;

struct Module {
    int device = 0;
    std::string mode;
    std::set<std::string> kernels;
    int foundExtra = 0;
};

struct Function {
    Module* module = nullptr;
    std::string name;
};

// A device pointer seen by a kernel or copy: the buffer and the offset into it.
struct Ref {
    BufferPtr buffer;
    uint64_t offset = 0;
};

struct Op {
    enum Kind { CopyIn, CopyOut, Clear, Kernel } kind = Kernel;
    int fault = 0;  // injected asynchronous fault
    // copies and clears
    Ref device;
    uint8_t* host = nullptr;
    uint64_t bytes = 0;
    std::vector<uint8_t> snapshot;  // host source at enqueue time
    int value = 0;
    // kernels
    std::string kernel;
    std::string mode;
    int foundExtra = 0;
    Ref arena, table, header, target, results;
    uint64_t base = 0;
    int32_t lanes = 0;
    std::vector<BufferPtr> uses;
};

struct Stream {
    int device = 0;
    std::deque<Op> queue;
    bool busy = false;
    bool stop = false;
    int asyncError = 0;
    std::thread worker;
    // round order, as executed
    bool seeded = false, filled = false, evaluated = false;
    uint64_t roundBase = 0;
    int32_t roundLanes = 0;
    uint64_t roundArena = 0;
};

struct Failure {
    std::string entry;
    int nth = 0;
    int status = 0;
    bool async = false;
};

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DeviceConfig> devices;
    std::vector<unsigned> deviceFlags;
    std::vector<uint64_t> deviceUsed;
    int runtimeVersion = 60342134;
    int driverVersion = 60342134;
    std::map<int, std::optional<std::string>> texts;
    std::deque<std::string> textStore;  // stable storage for returned texts
    std::vector<Failure> failures;
    std::map<std::string, int> calls;
    std::vector<std::string> violations;
    std::map<uint64_t, BufferPtr> buffers;  // by address
    uint64_t nextAddress = kDeviceBase;
    std::map<uint8_t*, uint64_t> hostBuffers;
    std::set<Stream*> streams;
    std::set<Module*> modules;
    std::set<Function*> functions;
    std::vector<LaunchRecord> launches;
    bool hold = false;
    bool gateSeeds = false;
    int seedPermits = 0;
};

State& S() {
    static State* state = new State;  // never destroyed: workers may outlive static destruction
    return *state;
}

thread_local int tCurrentDevice = -1;

void DefaultTexts(State& s) {
    s.texts = {{kInvalidValue, "invalid argument"},     {kOutOfMemory, "out of memory"},
               {kInvalidDevice, "invalid device ordinal"}, {kInvalidImage, "device kernel image is invalid"},
               {kNoBinaryForGpu, "no kernel image is available for execution on the device"},
               {kInvalidHandle, "invalid resource handle"}, {kNotFound, "named symbol not found"},
               {kLaunchFailure, "unspecified launch failure"}};
}

void ViolationLocked(State& s, std::string text) { s.violations.push_back(std::move(text)); }

// Counts the call and returns an injected synchronous status, or 0.
int Enter(State& s, const std::string& entry, int* asyncFault = nullptr) {
    int n = ++s.calls[entry];
    for (const auto& f : s.failures) {
        if (f.entry != entry || (f.nth != 0 && f.nth != n)) continue;
        if (f.async) {
            if (asyncFault) *asyncFault = f.status;
        } else {
            return f.status;
        }
    }
    return 0;
}

bool NeedDevice(State& s, const char* entry) {
    if (tCurrentDevice < 0) {
        ViolationLocked(s, std::string(entry) + " without a current device on this thread");
        return false;
    }
    return true;
}

void SameDevice(State& s, const char* entry, int owner) {
    if (tCurrentDevice >= 0 && tCurrentDevice != owner) {
        ViolationLocked(s, std::string(entry) + " on a thread whose current device is " +
                               std::to_string(tCurrentDevice) + ", the resource belongs to device " +
                               std::to_string(owner));
    }
}

// The buffer that holds [address, address + bytes), or none.
Ref Find(State& s, uint64_t address, uint64_t bytes) {
    auto it = s.buffers.upper_bound(address);
    if (it == s.buffers.begin()) return {};
    --it;
    const BufferPtr& b = it->second;
    uint64_t offset = address - b->address;
    if (offset > b->size || bytes > b->size - offset) return {};
    return {b, offset};
}

Stream* FindStream(State& s, void* handle) {
    auto* stream = static_cast<Stream*>(handle);
    return s.streams.count(stream) ? stream : nullptr;
}

bool IsPinned(State& s, const uint8_t* host, uint64_t bytes) {
    auto it = s.hostBuffers.upper_bound(const_cast<uint8_t*>(host));
    if (it == s.hostBuffers.begin()) return false;
    --it;
    uint64_t offset = static_cast<uint64_t>(host - it->first);
    return offset <= it->second && bytes <= it->second - offset;
}

uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// ---------------------------------------------------------------- stub kernels

uint64_t Mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t HeaderDigest(const uint8_t* header) {
    uint64_t h = 0x51564648;
    for (size_t i = 0; i < 92; ++i) h = Mix(h ^ header[i]);
    return h;
}

std::array<uint8_t, 32> TagOf(uint64_t digest, uint64_t nonce) {
    std::array<uint8_t, 32> tag{};
    uint64_t h = Mix(digest ^ Mix(nonce));
    for (int w = 0; w < 4; ++w) {
        h = Mix(h + static_cast<uint64_t>(w));
        std::memcpy(tag.data() + 8 * w, &h, 8);
    }
    return tag;
}

struct StubRecord {
    uint64_t magic;
    uint64_t nonce;
    uint64_t digest;
};

// ---------------------------------------------------------------- real Argon2id (reference fill)

using Block = uint64_t[128];

void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// H0 of the proof of work: p=1, T=32, m=2097152 KiB, t=1, v=0x13, y=2 (Argon2id).
void InitialHash(const uint8_t* header, uint64_t nonce, uint8_t out[64]) {
    uint8_t input[4 * 7 + 8 + 4 + 92 + 4 + 4];
    uint8_t* p = input;
    for (uint32_t v : {1u, 32u, 2097152u, 1u, 0x13u, 2u, 8u}) Store32(p, v), p += 4;
    std::memcpy(p, &nonce, 8), p += 8;
    Store32(p, 92), p += 4;
    std::memcpy(p, header, 92), p += 92;
    Store32(p, 0), p += 4;
    Store32(p, 0), p += 4;
    pow::Blake::Hash(input, static_cast<size_t>(p - input), out, 64);
}

uint32_t ReferenceIndex(uint32_t block, uint32_t pseudoRandom) {
    uint32_t slice = block / kSegment, index = block % kSegment;
    uint64_t area = slice == 0 ? index - 1 : uint64_t{slice} * kSegment + index - 1;
    uint64_t x = uint64_t{pseudoRandom} * pseudoRandom >> 32;
    uint64_t relative = area - 1 - (area * x >> 32);
    return static_cast<uint32_t>(relative % kBlocks);
}

// The data-independent references of blocks 2 .. 2^20 - 1 (slices 0 and 1).
void AddressTable(uint32_t* table) {
    Block zero{}, input{}, address{};
    for (uint32_t slice = 0; slice < 2; ++slice) {
        std::memset(input, 0, sizeof(input));
        input[2] = slice;
        input[3] = kBlocks;
        input[4] = 1;
        input[5] = 2;
        for (uint32_t i = 0; i < kSegment; ++i) {
            if (i % 128 == 0) {
                ++input[6];
                pow::Kernel::CompressScalar(zero, input, address);
                pow::Kernel::CompressScalar(zero, address, address);
            }
            uint32_t block = slice * kSegment + i;
            table[block] = block < 2 ? 0 : ReferenceIndex(block, static_cast<uint32_t>(address[i % 128]));
        }
    }
}

// ---------------------------------------------------------------- executing stream work

void Execute(Stream* stream, Op& op) {
    State& s = S();
    auto violation = [&](std::string text) {
        std::lock_guard lock(s.mutex);
        ViolationLocked(s, std::move(text));
    };
    if (op.fault) return;  // the work faults; Synchronize reports it
    switch (op.kind) {
        case Op::CopyIn: {
            if (std::memcmp(op.snapshot.data(), op.host, op.bytes) != 0) {
                violation("host source of a copy changed before the copy ran");
            }
            op.device.buffer->Write(op.device.offset, op.host, op.bytes);
            op.device.buffer->written = true;
            return;
        }
        case Op::CopyOut: {
            op.device.buffer->Read(op.device.offset, op.host, op.bytes);
            if (op.device.buffer->resultsCleared && stream->evaluated == false) {
                violation("results copied back before evaluate ran");
            }
            return;
        }
        case Op::Clear: {
            op.device.buffer->Set(op.device.offset, static_cast<uint8_t>(op.value), op.bytes);
            if (op.device.offset == 0 && op.bytes >= 8) op.device.buffer->resultsCleared = true;
            op.device.buffer->written = true;
            return;
        }
        case Op::Kernel:
            break;
    }

    DeviceBuffer& arena = *op.arena.buffer;
    if (op.kernel == "addresses") {
        DeviceBuffer& table = *op.table.buffer;
        if (op.mode == "real") {
            std::vector<uint32_t> t(kIndependentBlocks);
            AddressTable(t.data());
            table.Write(op.table.offset, t.data(), kTableBytes);
        } else {
            uint32_t marker = kTableMarker;
            table.Write(op.table.offset, &marker, 4);
            table.Write(op.table.offset + kTableBytes - 4, &marker, 4);
        }
        table.tableReady = true;
        return;
    }

    if (op.kernel == "seed") {
        uint8_t header[92];
        if (!op.header.buffer->written) violation("seed ran before the header was copied to the device");
        op.header.buffer->Read(op.header.offset, header, 92);
        for (int32_t k = 0; k < op.lanes; ++k) {
            uint64_t nonce = op.base + static_cast<uint64_t>(k);
            uint64_t laneStart = op.arena.offset + static_cast<uint64_t>(k) * kLaneBytes;
            if (op.mode == "real") {
                uint8_t h0[72];
                InitialHash(header, nonce, h0);
                uint8_t block[1024];
                for (uint32_t j = 0; j < 2; ++j) {
                    Store32(h0 + 64, j);
                    Store32(h0 + 68, 0);
                    pow::Blake::Long(h0, 72, block, 1024);
                    arena.Write(laneStart + j * 1024, block, 1024);
                }
            } else {
                StubRecord r{kSeedMagic, nonce, HeaderDigest(header)};
                arena.Write(laneStart, &r, sizeof(r));
            }
        }
        stream->seeded = true;
        stream->filled = stream->evaluated = false;
        stream->roundBase = op.base;
        stream->roundLanes = op.lanes;
        stream->roundArena = op.arena.buffer->address + op.arena.offset;
        arena.written = true;
        return;
    }

    bool sameRound = stream->roundBase == op.base && stream->roundLanes == op.lanes &&
                     stream->roundArena == op.arena.buffer->address + op.arena.offset;
    if (op.kernel == "fill") {
        if (!stream->seeded || !sameRound) violation("fill without a matching seed before it");
        if (!op.table.buffer->tableReady) violation("fill before the address table was made");
        for (int32_t k = 0; k < op.lanes; ++k) {
            uint64_t laneStart = op.arena.offset + static_cast<uint64_t>(k) * kLaneBytes;
            if (op.mode == "real") {
                std::vector<uint32_t> table(kIndependentBlocks);
                op.table.buffer->Read(op.table.offset, table.data(), kTableBytes);
                // The lane's 2 GiB as page pointers, resolved once.
                std::vector<uint64_t*> pages(kLaneBytes / kPageBytes);
                for (uint64_t p = 0; p < pages.size(); ++p) {
                    pages[p] = reinterpret_cast<uint64_t*>(arena.Page((laneStart + p * kPageBytes) / kPageBytes));
                }
                auto block = [&](uint32_t j) { return pages[j / 64] + (j % 64) * 128; };
                for (uint32_t j = 2; j < kBlocks; ++j) {
                    uint64_t* previous = block(j - 1);
                    uint32_t ref = j < kIndependentBlocks ? table[j]
                                                          : ReferenceIndex(j, static_cast<uint32_t>(previous[0]));
                    pow::Kernel::CompressScalar(previous, block(ref), block(j));
                }
            } else {
                StubRecord r{};
                arena.Read(laneStart, &r, sizeof(r));
                uint64_t nonce = op.base + static_cast<uint64_t>(k);
                if (r.magic != kSeedMagic || r.nonce != nonce) {
                    violation("fill found no seed for lane " + std::to_string(k));
                    r.digest = 0;
                }
                StubRecord out{kFillMagic, nonce, r.digest};
                arena.Write(laneStart + kLaneBytes - 1024, &out, sizeof(out));
            }
        }
        stream->filled = true;
        return;
    }

    if (op.kernel == "evaluate") {
        if (!stream->filled || !sameRound) violation("evaluate without a matching fill before it");
        DeviceBuffer& results = *op.results.buffer;
        if (!results.resultsCleared) violation("evaluate without clearing the found count first");
        if (!op.target.buffer->written) violation("evaluate ran before the target was copied to the device");
        uint8_t target[32];
        op.target.buffer->Read(op.target.offset, target, 32);
        uint8_t head[8];
        results.Read(op.results.offset, head, 8);
        uint32_t found, evaluated;
        std::memcpy(&found, head, 4);
        std::memcpy(&evaluated, head + 4, 4);
        for (int32_t k = 0; k < op.lanes; ++k) {
            uint64_t laneStart = op.arena.offset + static_cast<uint64_t>(k) * kLaneBytes;
            uint64_t nonce = op.base + static_cast<uint64_t>(k);
            std::array<uint8_t, 32> tag{};
            if (op.mode == "real") {
                uint8_t last[1024];
                arena.Read(laneStart + uint64_t{kBlocks - 1} * 1024, last, 1024);
                pow::Blake::Long(last, 1024, tag.data(), 32);
            } else {
                StubRecord r{};
                arena.Read(laneStart + kLaneBytes - 1024, &r, sizeof(r));
                if (r.magic != kFillMagic || r.nonce != nonce) {
                    violation("evaluate found no fill for lane " + std::to_string(k));
                }
                tag = TagOf(r.digest, nonce);
            }
            ++evaluated;
            if (std::memcmp(tag.data(), target, 32) <= 0) {
                uint8_t entry[40];
                std::memcpy(entry, &nonce, 8);
                std::memcpy(entry + 8, tag.data(), 32);
                results.Write(op.results.offset + 8 + uint64_t{found} * 40, entry, 40);
                ++found;
            }
        }
        found += static_cast<uint32_t>(op.foundExtra);
        std::memcpy(head, &found, 4);
        std::memcpy(head + 4, &evaluated, 4);
        results.Write(op.results.offset, head, 8);
        results.resultsCleared = false;
        stream->evaluated = true;
        return;
    }
}

void Worker(Stream* stream) {
    State& s = S();
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.changed.wait(lock, [&] { return (stream->stop && stream->queue.empty()) || (!stream->queue.empty() && !s.hold); });
        if (stream->queue.empty()) break;
        Op op = std::move(stream->queue.front());
        stream->queue.pop_front();
        stream->busy = true;
        // After a fault the stream runs nothing more until it is synchronised.
        bool faulted = stream->asyncError != 0;
        lock.unlock();
        if (!faulted) Execute(stream, op);
        lock.lock();
        if (op.fault && stream->asyncError == 0) stream->asyncError = op.fault;
        for (auto& b : op.uses) --b->queuedUses;
        if (op.kind != Op::Kernel) --op.device.buffer->queuedUses;
        stream->busy = false;
        s.changed.notify_all();
    }
}

void Enqueue(State& s, Stream* stream, Op op) {
    if (op.kind != Op::Kernel) ++op.device.buffer->queuedUses;
    for (auto& b : op.uses) ++b->queuedUses;
    stream->queue.push_back(std::move(op));
    s.changed.notify_all();
}

// Parses the test bundle the caller hands over as the image and returns the
// code object for `arch`, or none.
std::optional<std::string> CodeFor(const uint8_t* image, const std::string& arch) {
    if (std::memcmp(image, "__CLANG_OFFLOAD_BUNDLE__", 24) != 0) return std::nullopt;
    uint64_t count = Load64(image + 24);
    const uint8_t* p = image + 32;
    std::string want = arch.substr(0, arch.find(':'));
    for (uint64_t e = 0; e < count && e < 1024; ++e) {
        uint64_t offset = Load64(p), size = Load64(p + 8), length = Load64(p + 16);
        std::string id(reinterpret_cast<const char*>(p + 24), length);
        p += 24 + length;
        size_t at = id.rfind("--gfx");
        if (at == std::string::npos) continue;
        std::string target = id.substr(at + 2);
        target = target.substr(0, target.find(':'));
        if (target == want) return std::string(reinterpret_cast<const char*>(image + offset), size);
    }
    return std::string();
}

}  // namespace

// ---------------------------------------------------------------- control

void Reset() {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.devices.clear();
    s.deviceFlags.clear();
    s.deviceUsed.clear();
    s.runtimeVersion = s.driverVersion = 60342134;
    DefaultTexts(s);
    s.failures.clear();
    s.calls.clear();
    s.violations.clear();
    s.launches.clear();
    s.hold = s.gateSeeds = false;
    s.seedPermits = 0;
}

void AddDevice(const DeviceConfig& device) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.devices.push_back(device);
    s.deviceFlags.push_back(0);
    s.deviceUsed.push_back(0);
}

void SetVersions(int runtime, int driver) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.runtimeVersion = runtime;
    s.driverVersion = driver;
}

void SetErrorText(int status, std::optional<std::string> text) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.texts[status] = std::move(text);
}

void FailCall(const std::string& entry, int nth, int status) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.failures.push_back({entry, nth, status, false});
}

void FaultAsync(const std::string& entry, int nth, int status) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.failures.push_back({entry, nth, status, true});
}

int Calls(const std::string& entry) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    auto it = s.calls.find(entry);
    return it == s.calls.end() ? 0 : it->second;
}

std::vector<std::string> Violations() {
    State& s = S();
    std::lock_guard lock(s.mutex);
    return s.violations;
}

LiveResources Live() {
    State& s = S();
    std::lock_guard lock(s.mutex);
    return {static_cast<int>(s.buffers.size()), static_cast<int>(s.hostBuffers.size()),
            static_cast<int>(s.streams.size()), static_cast<int>(s.modules.size())};
}

std::vector<LaunchRecord> Launches() {
    State& s = S();
    std::lock_guard lock(s.mutex);
    return s.launches;
}

void HoldStreams(bool hold) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.hold = hold;
    s.changed.notify_all();
}

void GateSeeds(bool gated) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.gateSeeds = gated;
    s.changed.notify_all();
}

void AllowSeeds(int count) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.seedPermits += count;
    s.changed.notify_all();
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::array<uint8_t, 32> StubTag(const uint8_t* header, uint64_t nonce) { return TagOf(HeaderDigest(header), nonce); }

// ---------------------------------------------------------------- entry points

namespace api {

const char* GetErrorString(int status) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    ++s.calls["hipGetErrorString"];
    auto it = s.texts.find(status);
    if (it == s.texts.end()) {
        s.textStore.push_back("unknown error " + std::to_string(status));
        return s.textStore.back().c_str();
    }
    if (!it->second) return nullptr;
    s.textStore.push_back(*it->second);
    return s.textStore.back().c_str();
}

int GetDeviceCount(int* count) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!count) return kInvalidValue;
    if (*count != 0) ViolationLocked(s, "hipGetDeviceCount: out-value not zeroed");
    if (int st = Enter(s, "hipGetDeviceCount")) return st;
    *count = static_cast<int>(s.devices.size());
    return 0;
}

int DeviceGetAttribute(int* value, int attribute, int device) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!value) return kInvalidValue;
    if (*value != 0) ViolationLocked(s, "hipDeviceGetAttribute: out-value not zeroed");
    if (int st = Enter(s, "hipDeviceGetAttribute")) return st;
    if (device < 0 || static_cast<size_t>(device) >= s.devices.size()) return kInvalidDevice;
    if (attribute != 16) return kInvalidValue;
    *value = s.devices[static_cast<size_t>(device)].Integrated ? 1 : 0;
    return 0;
}

int GetDeviceProperties(void* properties, int device) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!properties) return kInvalidValue;
    auto* p = static_cast<uint8_t*>(properties);
    if (std::any_of(p, p + kPropertiesSize, [](uint8_t b) { return b != 0; })) {
        ViolationLocked(s, "hipGetDevicePropertiesR0600: properties not zeroed");
    }
    if (int st = Enter(s, "hipGetDevicePropertiesR0600")) return st;
    if (device < 0 || static_cast<size_t>(device) >= s.devices.size()) return kInvalidDevice;
    const auto& d = s.devices[static_cast<size_t>(device)];
    std::memcpy(p, d.Name.data(), std::min<size_t>(d.Name.size(), 255));
    std::memcpy(p + kArchOffset, d.Architecture.data(), std::min<size_t>(d.Architecture.size(), 255));
    return 0;
}

int RuntimeGetVersion(int* version) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!version) return kInvalidValue;
    if (*version != 0) ViolationLocked(s, "hipRuntimeGetVersion: out-value not zeroed");
    if (int st = Enter(s, "hipRuntimeGetVersion")) return st;
    *version = s.runtimeVersion;
    return 0;
}

int DriverGetVersion(int* version) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!version) return kInvalidValue;
    if (*version != 0) ViolationLocked(s, "hipDriverGetVersion: out-value not zeroed");
    if (int st = Enter(s, "hipDriverGetVersion")) return st;
    *version = s.driverVersion;
    return 0;
}

int SetDevice(int device) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (int st = Enter(s, "hipSetDevice")) return st;
    if (device < 0 || static_cast<size_t>(device) >= s.devices.size()) return kInvalidDevice;
    tCurrentDevice = device;
    return 0;
}

int SetDeviceFlags(unsigned flags) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    NeedDevice(s, "hipSetDeviceFlags");
    if (int st = Enter(s, "hipSetDeviceFlags")) return st;
    if (tCurrentDevice < 0) return kInvalidDevice;
    s.deviceFlags[static_cast<size_t>(tCurrentDevice)] = flags;
    return 0;
}

int GetDeviceFlags(unsigned* flags) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!flags) return kInvalidValue;
    if (*flags != 0) ViolationLocked(s, "hipGetDeviceFlags: out-value not zeroed");
    NeedDevice(s, "hipGetDeviceFlags");
    if (int st = Enter(s, "hipGetDeviceFlags")) return st;
    if (tCurrentDevice < 0) return kInvalidDevice;
    *flags = s.deviceFlags[static_cast<size_t>(tCurrentDevice)];
    return 0;
}

int MemGetInfo(size_t* freeBytes, size_t* totalBytes) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!freeBytes || !totalBytes) return kInvalidValue;
    if (*freeBytes != 0 || *totalBytes != 0) ViolationLocked(s, "hipMemGetInfo: out-values not zeroed");
    NeedDevice(s, "hipMemGetInfo");
    if (int st = Enter(s, "hipMemGetInfo")) return st;
    if (tCurrentDevice < 0) return kInvalidDevice;
    auto d = static_cast<size_t>(tCurrentDevice);
    uint64_t used = s.deviceUsed[d], free = s.devices[d].FreeMemory;
    *freeBytes = free > used ? free - used : 0;
    *totalBytes = s.devices[d].TotalMemory;
    return 0;
}

int Malloc(void** pointer, size_t bytes) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!pointer) return kInvalidValue;
    if (*pointer) ViolationLocked(s, "hipMalloc: out-value not zeroed");
    NeedDevice(s, "hipMalloc");
    if (int st = Enter(s, "hipMalloc")) return st;
    if (tCurrentDevice < 0) return kInvalidDevice;
    auto d = static_cast<size_t>(tCurrentDevice);
    uint64_t free = s.devices[d].FreeMemory;
    if (bytes == 0 || s.deviceUsed[d] + bytes > free) return kOutOfMemory;
    auto buffer = std::make_shared<DeviceBuffer>();
    buffer->address = s.nextAddress;
    buffer->size = bytes;
    buffer->device = tCurrentDevice;
    s.nextAddress += (bytes + kAllocationAlign - 1) / kAllocationAlign * kAllocationAlign + kAllocationAlign;
    s.buffers[buffer->address] = buffer;
    s.deviceUsed[d] += bytes;
    *pointer = reinterpret_cast<void*>(buffer->address);
    return 0;
}

int Free(void* pointer) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    NeedDevice(s, "hipFree");
    if (int st = Enter(s, "hipFree")) return st;
    if (!pointer) {
        ViolationLocked(s, "hipFree of a zero handle");
        return 0;
    }
    auto it = s.buffers.find(reinterpret_cast<uint64_t>(pointer));
    if (it == s.buffers.end()) {
        ViolationLocked(s, "hipFree of an unknown pointer");
        return kInvalidValue;
    }
    SameDevice(s, "hipFree", it->second->device);
    if (it->second->queuedUses > 0) ViolationLocked(s, "hipFree of a buffer that queued stream work still uses");
    s.deviceUsed[static_cast<size_t>(it->second->device)] -= it->second->size;
    s.buffers.erase(it);
    return 0;
}

int HostMalloc(void** pointer, size_t bytes, unsigned flags) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!pointer) return kInvalidValue;
    if (*pointer) ViolationLocked(s, "hipHostMalloc: out-value not zeroed");
    if (flags != 0) ViolationLocked(s, "hipHostMalloc: flags " + std::to_string(flags) + " instead of 0");
    NeedDevice(s, "hipHostMalloc");
    if (int st = Enter(s, "hipHostMalloc")) return st;
    if (bytes == 0) return kInvalidValue;
    auto* p = static_cast<uint8_t*>(std::calloc(bytes, 1));
    if (!p) return kOutOfMemory;
    s.hostBuffers[p] = bytes;
    *pointer = p;
    return 0;
}

int HostFree(void* pointer) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    NeedDevice(s, "hipHostFree");
    if (int st = Enter(s, "hipHostFree")) return st;
    if (!pointer) {
        ViolationLocked(s, "hipHostFree of a zero handle");
        return 0;
    }
    auto it = s.hostBuffers.find(static_cast<uint8_t*>(pointer));
    if (it == s.hostBuffers.end()) {
        ViolationLocked(s, "hipHostFree of an unknown pointer");
        return kInvalidValue;
    }
    for (Stream* stream : s.streams) {
        for (const Op& op : stream->queue) {
            if (op.host && op.host >= it->first && op.host < it->first + it->second) {
                ViolationLocked(s, "hipHostFree of host memory that a queued copy still uses");
            }
        }
    }
    std::free(it->first);
    s.hostBuffers.erase(it);
    return 0;
}

int MemcpyAsync(void* destination, const void* source, size_t bytes, int kind, void* streamHandle) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    NeedDevice(s, "hipMemcpyAsync");
    int fault = 0;
    if (int st = Enter(s, "hipMemcpyAsync", &fault)) return st;
    Stream* stream = FindStream(s, streamHandle);
    if (!stream) {
        ViolationLocked(s, "hipMemcpyAsync on an unknown stream");
        return kInvalidHandle;
    }
    SameDevice(s, "hipMemcpyAsync", stream->device);
    Op op;
    op.fault = fault;
    op.bytes = bytes;
    const void* devicePointer = kind == 1 ? destination : source;
    void* host = kind == 1 ? const_cast<void*>(source) : destination;
    if (kind != 1 && kind != 2) {
        ViolationLocked(s, "hipMemcpyAsync: copy kind " + std::to_string(kind));
        return kInvalidValue;
    }
    op.device = Find(s, reinterpret_cast<uint64_t>(devicePointer), bytes);
    if (!op.device.buffer) {
        ViolationLocked(s, "hipMemcpyAsync: device range out of bounds");
        return kInvalidValue;
    }
    op.host = static_cast<uint8_t*>(host);
    if (!IsPinned(s, op.host, bytes)) ViolationLocked(s, "hipMemcpyAsync: host range is not pinned host memory");
    if (kind == 1) {
        op.kind = Op::CopyIn;
        op.snapshot.assign(op.host, op.host + bytes);
    } else {
        op.kind = Op::CopyOut;
        std::memset(op.host, 0xA5, bytes);  // whoever reads before synchronising sees this
    }
    Enqueue(s, stream, std::move(op));
    return 0;
}

int MemsetAsync(void* destination, int value, size_t bytes, void* streamHandle) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    NeedDevice(s, "hipMemsetAsync");
    int fault = 0;
    if (int st = Enter(s, "hipMemsetAsync", &fault)) return st;
    Stream* stream = FindStream(s, streamHandle);
    if (!stream) {
        ViolationLocked(s, "hipMemsetAsync on an unknown stream");
        return kInvalidHandle;
    }
    SameDevice(s, "hipMemsetAsync", stream->device);
    Op op;
    op.kind = Op::Clear;
    op.fault = fault;
    op.bytes = bytes;
    op.value = value;
    op.device = Find(s, reinterpret_cast<uint64_t>(destination), bytes);
    if (!op.device.buffer) {
        ViolationLocked(s, "hipMemsetAsync: device range out of bounds");
        return kInvalidValue;
    }
    Enqueue(s, stream, std::move(op));
    return 0;
}

int StreamCreateWithFlags(void** streamOut, unsigned flags) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!streamOut) return kInvalidValue;
    if (*streamOut) ViolationLocked(s, "hipStreamCreateWithFlags: out-value not zeroed");
    if (flags != 1) ViolationLocked(s, "hipStreamCreateWithFlags: flags " + std::to_string(flags) + " instead of 1");
    NeedDevice(s, "hipStreamCreateWithFlags");
    if (int st = Enter(s, "hipStreamCreateWithFlags")) return st;
    if (tCurrentDevice < 0) return kInvalidDevice;
    auto* stream = new Stream;
    stream->device = tCurrentDevice;
    stream->worker = std::thread(Worker, stream);
    s.streams.insert(stream);
    *streamOut = stream;
    return 0;
}

int StreamSynchronize(void* streamHandle) {
    State& s = S();
    std::unique_lock lock(s.mutex);
    NeedDevice(s, "hipStreamSynchronize");
    if (int st = Enter(s, "hipStreamSynchronize")) return st;
    Stream* stream = FindStream(s, streamHandle);
    if (!stream) {
        ViolationLocked(s, "hipStreamSynchronize on an unknown stream");
        return kInvalidHandle;
    }
    SameDevice(s, "hipStreamSynchronize", stream->device);
    if (s.deviceFlags[static_cast<size_t>(stream->device)] != 4) {
        ViolationLocked(s, "hipStreamSynchronize on a device without blocking synchronisation");
    }
    s.changed.wait(lock, [&] { return stream->queue.empty() && !stream->busy; });
    int status = stream->asyncError;
    stream->asyncError = 0;
    return status;
}

int StreamDestroy(void* streamHandle) {
    State& s = S();
    std::unique_lock lock(s.mutex);
    NeedDevice(s, "hipStreamDestroy");
    if (int st = Enter(s, "hipStreamDestroy")) return st;
    if (!streamHandle) {
        ViolationLocked(s, "hipStreamDestroy of a zero handle");
        return kInvalidHandle;
    }
    Stream* stream = FindStream(s, streamHandle);
    if (!stream) {
        ViolationLocked(s, "hipStreamDestroy of an unknown stream");
        return kInvalidHandle;
    }
    SameDevice(s, "hipStreamDestroy", stream->device);
    s.streams.erase(stream);
    stream->stop = true;
    s.changed.notify_all();
    lock.unlock();
    stream->worker.join();
    delete stream;
    return 0;
}

int ModuleLoadData(void** module, const void* image) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!module) return kInvalidValue;
    if (*module) ViolationLocked(s, "hipModuleLoadData: out-value not zeroed");
    NeedDevice(s, "hipModuleLoadData");
    if (int st = Enter(s, "hipModuleLoadData")) return st;
    if (tCurrentDevice < 0) return kInvalidDevice;
    if (!image) return kInvalidImage;
    auto code = CodeFor(static_cast<const uint8_t*>(image), s.devices[static_cast<size_t>(tCurrentDevice)].Architecture);
    if (!code) return kInvalidImage;
    if (code->empty()) return kNoBinaryForGpu;
    // "QVFAKEHIP <mode> <found-extra> <kernel>..."
    if (code->rfind("QVFAKEHIP ", 0) != 0) return kInvalidImage;
    auto* m = new Module;
    m->device = tCurrentDevice;
    size_t pos = 10;
    auto next = [&] {
        size_t end = code->find(' ', pos);
        std::string word = code->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? code->size() : end + 1;
        return word;
    };
    m->mode = next();
    m->foundExtra = std::atoi(next().c_str());
    while (pos < code->size()) m->kernels.insert(next());
    s.modules.insert(m);
    *module = m;
    return 0;
}

int ModuleUnload(void* module) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    NeedDevice(s, "hipModuleUnload");
    if (int st = Enter(s, "hipModuleUnload")) return st;
    auto* m = static_cast<Module*>(module);
    if (!m) {
        ViolationLocked(s, "hipModuleUnload of a zero handle");
        return kInvalidHandle;
    }
    if (!s.modules.count(m)) {
        ViolationLocked(s, "hipModuleUnload of an unknown module");
        return kInvalidHandle;
    }
    SameDevice(s, "hipModuleUnload", m->device);
    for (Stream* stream : s.streams) {
        if (!stream->queue.empty() || stream->busy) {
            for (const Op& op : stream->queue) {
                if (op.kind == Op::Kernel) ViolationLocked(s, "hipModuleUnload while its kernels are queued");
            }
        }
    }
    for (auto it = s.functions.begin(); it != s.functions.end();) {
        if ((*it)->module == m) {
            delete *it;
            it = s.functions.erase(it);
        } else {
            ++it;
        }
    }
    s.modules.erase(m);
    delete m;
    return 0;
}

int ModuleGetFunction(void** function, void* module, const char* name) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!function) return kInvalidValue;
    if (*function) ViolationLocked(s, "hipModuleGetFunction: out-value not zeroed");
    NeedDevice(s, "hipModuleGetFunction");
    if (int st = Enter(s, "hipModuleGetFunction")) return st;
    auto* m = static_cast<Module*>(module);
    if (!m || !s.modules.count(m)) {
        ViolationLocked(s, "hipModuleGetFunction on an unknown module");
        return kInvalidHandle;
    }
    SameDevice(s, "hipModuleGetFunction", m->device);
    if (!name || !m->kernels.count(name)) return kNotFound;
    auto* f = new Function{m, name};
    s.functions.insert(f);
    *function = f;
    return 0;
}

int ModuleLaunchKernel(void* function, unsigned gridX, unsigned gridY, unsigned gridZ, unsigned blockX,
                       unsigned blockY, unsigned blockZ, unsigned sharedBytes, void* streamHandle, void** parameters,
                       void** extra) {
    State& s = S();
    std::unique_lock lock(s.mutex);
    NeedDevice(s, "hipModuleLaunchKernel");
    int fault = 0;
    if (int st = Enter(s, "hipModuleLaunchKernel", &fault)) return st;
    auto* f = static_cast<Function*>(function);
    if (!f || !s.functions.count(f)) {
        ViolationLocked(s, "hipModuleLaunchKernel of an unknown function");
        return kInvalidHandle;
    }
    Stream* stream = FindStream(s, streamHandle);
    if (!stream) {
        ViolationLocked(s, "hipModuleLaunchKernel on an unknown stream");
        return kInvalidHandle;
    }
    SameDevice(s, "hipModuleLaunchKernel", stream->device);
    const std::string kernel = f->name;
    auto bad = [&](const std::string& what) {
        ViolationLocked(s, "launch of " + kernel + ": " + what);
        return kInvalidValue;
    };
    if (sharedBytes != 0) return bad("dynamic shared memory");
    if (extra != nullptr) return bad("extra is not null");
    if (gridY != 1 || gridZ != 1 || blockY != 1 || blockZ != 1) return bad("grid or block not one-dimensional");
    size_t count = kernel == "addresses" ? 1 : kernel == "evaluate" ? 6 : 4;
    if (!parameters) return bad("no parameters");
    for (size_t i = 0; i < count; ++i) {
        if (!parameters[i]) return bad("parameter " + std::to_string(i) + " is null");
    }
    auto pointer = [&](size_t i) { return *static_cast<uint64_t*>(parameters[i]); };
    Op op;
    op.kind = Op::Kernel;
    op.fault = fault;
    op.kernel = kernel;
    op.mode = f->module->mode;
    op.foundExtra = f->module->foundExtra;
    LaunchRecord record{kernel, 0, 0, gridX, blockX};
    auto buffer = [&](size_t i, uint64_t bytes, const char* what) {
        Ref r = Find(s, pointer(i), bytes);
        if (!r.buffer) {
            bad(std::string(what) + " out of bounds");
        } else {
            op.uses.push_back(r.buffer);
        }
        return r;
    };
    if (kernel == "addresses") {
        if (gridX != 8192 || blockX != 32) return bad("geometry");
        op.table = buffer(0, kTableBytes, "address table");
        op.arena = op.table;
        if (!op.table.buffer) return kInvalidValue;
    } else {
        op.base = *static_cast<uint64_t*>(parameters[2]);
        op.lanes = *static_cast<int32_t*>(parameters[3]);
        record.Base = op.base;
        record.Lanes = op.lanes;
        if (op.lanes < 1) return bad("lanes " + std::to_string(op.lanes));
        auto lanes = static_cast<uint64_t>(op.lanes);
        unsigned groups = static_cast<unsigned>((lanes + 63) / 64);
        bool geometry = kernel == "fill" ? gridX == lanes && blockX == 32 : gridX == groups && blockX == 64;
        if (!geometry) return bad("geometry " + std::to_string(gridX) + "x" + std::to_string(blockX));
        op.arena = buffer(0, lanes * kLaneBytes, "arena");
        if (op.arena.buffer && op.arena.offset != 0) bad("arena is not the start of its buffer");
        if (kernel == "seed") {
            op.header = buffer(1, 92, "header");
        } else if (kernel == "fill") {
            op.table = buffer(1, kTableBytes, "address table");
        } else {
            op.target = buffer(1, 32, "target");
            op.results = buffer(4, lanes * 40 + 8, "results");
            if (pointer(5) != pointer(4) + 8) bad("entries are not results + 8");
        }
        if (!op.arena.buffer || (kernel == "seed" && !op.header.buffer) || (kernel == "fill" && !op.table.buffer) ||
            (kernel == "evaluate" && (!op.target.buffer || !op.results.buffer))) {
            return kInvalidValue;
        }
    }
    s.launches.push_back(record);
    if (kernel == "seed" && s.gateSeeds) {
        s.changed.wait(lock, [&] { return !s.gateSeeds || s.seedPermits > 0; });
        if (s.gateSeeds) --s.seedPermits;
        if (!s.streams.count(stream)) return kInvalidHandle;
    }
    Enqueue(s, stream, std::move(op));
    return 0;
}

}  // namespace api

// ---------------------------------------------------------------- test bundles

std::string CodeObject(const std::string& mode, const std::vector<std::string>& kernels, int foundExtra) {
    std::string code = "QVFAKEHIP " + mode + " " + std::to_string(foundExtra);
    for (const auto& k : kernels) code += " " + k;
    return code;
}

std::string BundleBytes(const std::vector<BundleEntry>& entries) {
    auto put64 = [](std::string& out, uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    uint64_t tableSize = 32;
    for (const auto& e : entries) tableSize += 24 + e.Id.size();
    std::string out = "__CLANG_OFFLOAD_BUNDLE__";
    put64(out, entries.size());
    uint64_t offset = tableSize;
    for (const auto& e : entries) {
        put64(out, offset);
        put64(out, e.Code.size());
        put64(out, e.Id.size());
        out += e.Id;
        offset += e.Code.size();
    }
    for (const auto& e : entries) out += e.Code;
    return out;
}

std::string TestBundle(const std::vector<std::string>& targets, const std::string& mode, int foundExtra) {
    std::vector<BundleEntry> entries{{"host-x86_64-unknown-linux-gnu-", ""}};
    for (const auto& t : targets) entries.push_back({"hipv4-amdgcn-amd-amdhsa--" + t, CodeObject(mode, {"addresses", "seed", "fill", "evaluate"}, foundExtra)});
    return BundleBytes(entries);
}

}  // namespace quorvane::fakehip
