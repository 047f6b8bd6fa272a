/*
 * Runs a nonce search on one GPU in rounds, one nonce range per round. The constructor sizes the
 * lanes from free memory, allocates the buffers, loads the kernels, builds the address table once
 * and then starts the miner thread. SetWork passes a work object to that thread under a mutex and
 * wakes it; Mine queues seed, fill and evaluate on a single stream, waits for them, and raises
 * each solution read back. Dispose only sets a flag and wakes the thread, which sees it between
 * rounds. Release then frees the GPU objects on the miner thread, or in the constructor when
 * construction fails.
 */
#include "gpu/gpu_miner.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "base/bytes.hpp"
#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/meminfo.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "gpu/bundle.hpp"
#include "gpu/hip.hpp"

namespace quorvane::gpu {
namespace {

constexpr uint64_t kAddressTableBytes = 4194304;  // 2^20 entries of 32 bits
constexpr uint64_t kEntryBytes = 40;              // nonce (8) + tag (32)
constexpr uint64_t kResultsHead = 8;              // found count, evaluated count
// The host buffer is one block laid out as header, target, then results, so each offset is the end
// of the part before it.
constexpr size_t kHostHeader = 0;
constexpr size_t kHostTarget = pow::kHeaderSize;
constexpr size_t kHostResults = kHostTarget + pow::kTargetSize;
constexpr uint64_t kMinSystemReserve = uint64_t{1} << 30;
constexpr uint64_t kMaxSystemReserve = uint64_t{6} << 30;

// A meminfo field as an unsigned 64-bit number (blanks around it and an optional "+").
uint64_t ParseMeminfoNumber(std::string_view field) {
    std::string_view t = TrimBlanks(field);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) throw errors::BadFormat(field);
    uint64_t value = 0;
    bool overflow = false;
    for (char c : t) {
        if (c < '0' || c > '9') throw errors::BadFormat(field);
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tests value * 10 + digit > UINT64_MAX without computing it. The loop goes on after an
        // overflow so that a later non-digit is still reported as bad format rather than out of
        // range.
        if (value > (UINT64_MAX - digit) / 10) overflow = true;
        value = value * 10 + digit;
    }
    if (overflow) throw errors::ValueOutOfRange("UInt64");
    return value;
}

// A meminfo figure in bytes (kibibytes times 1024, unsigned 64-bit, wrapping).
uint64_t MeminfoBytes(const std::string& text, std::string_view key) {
    return ParseMeminfoNumber(MeminfoField(text, key)) * 1024;
}

// What system RAM leaves for the lanes of an integrated device.
uint64_t SystemUsable() {
    std::string text = SystemRoot::ReadText("/proc/meminfo");
    uint64_t available = MeminfoBytes(text, "MemAvailable:");
    uint64_t total = MeminfoBytes(text, "MemTotal:");
    // One sixteenth of RAM, held between 1 and 6 GiB: 8 GiB total reserves 1 GiB, 64 GiB reserves
    // 4 GiB, and 128 GiB would give 8 GiB but reserves 6.
    uint64_t reserve = std::clamp(total / 16, kMinSystemReserve, kMaxSystemReserve);
    return available > reserve ? available - reserve : 0;
}

// Rounds up to whole blocks of 64: 64 lanes give 1, 65 give 2. The 64-bit sum keeps adding 63 to a
// lane count near INT32_MAX from overflowing.
unsigned Blocks64(int32_t lanes) { return static_cast<unsigned>((static_cast<int64_t>(lanes) + 63) / 64); }

}  // namespace

void GpuMiner::WakeEvent::Set() {
    {
        // The lock ends before the notify, so the woken thread does not run straight into a held
        // mutex.
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    cv_.notify_one();
}

void GpuMiner::WakeEvent::Wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a Set that came before the Wait. Several Sets
    // before one Wait merge into a single wake, which is enough because Mine reads the flag and
    // the current work afresh afterwards.
    cv_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
}

GpuMiner::GpuMiner(int32_t maxLanes, int32_t device, std::optional<std::string> bundlePath)
    : device_(device), name_("AMD HIP " + FormatInt(device)) {
    if (maxLanes < 0) {
        throw errors::ArgumentOutOfRange("maxLanes");
    }
    try {
        SelectedDevice selected = SelectDevice(device_);
        const bool integrated = selected.Integrated;
        const uint64_t freeBytes = selected.FreeMemory;

        uint64_t reserve = DeviceReserve(integrated);
        // The comparison keeps the unsigned subtraction from wrapping. A discrete device with 16
        // GiB free has 15 GiB usable, which holds 7 lanes of 2 GiB.
        uint64_t usable = freeBytes > reserve ? freeBytes - reserve : 0;
        // An integrated device's lanes live in system RAM, so both limits apply and the smaller
        // wins.
        if (integrated) usable = std::min(usable, SystemUsable());
        uint64_t fit = usable / pow::kArenaBytes;
        int32_t lanes = fit > INT32_MAX ? INT32_MAX : static_cast<int32_t>(fit);
        if (maxLanes > 0 && maxLanes < lanes) lanes = maxLanes;
        if (lanes == 0) throw InvalidOperationException("Insufficient GPU memory for a 2 GiB arena and memory reserve.");
        lanes_ = lanes;

        Hip::Check(Hip::StreamCreate(&stream_, kHipStreamNonBlocking));

        std::string path;
        if (bundlePath) {
            path = *bundlePath;
        } else if (auto beside = DefaultBundlePath()) {
            path = *beside;
        } else {
            throw FileNotFoundException(std::string("Could not find the GPU code bundle '") + kBundleFileName +
                                        "': the executable's directory is unknown.");
        }
        std::string image = ReadFileText(path);
        Hip::Check(Hip::ModuleLoad(&module_, image.empty() ? nullptr : image.data()));

        void* addresses = nullptr;
        // The names must match the kernels in the bundle. "addresses" stays a local handle because
        // it runs only once, below.
        Hip::Check(Hip::Function(&seed_, module_, "seed"));
        Hip::Check(Hip::Function(&fill_, module_, "fill"));
        Hip::Check(Hip::Function(&evaluate_, module_, "evaluate"));
        Hip::Check(Hip::Function(&addresses, module_, "addresses"));

        // Three lanes need 3 * 40 + 8 = 128 bytes, room for one entry per lane.
        uint64_t resultBytes = static_cast<uint64_t>(lanes_) * kEntryBytes + kResultsHead;
        Hip::Check(Hip::Malloc(&arena_, static_cast<uint64_t>(lanes_) * pow::kArenaBytes));
        Hip::Check(Hip::Malloc(&addressTable_, kAddressTableBytes));
        Hip::Check(Hip::Malloc(&header_, pow::kHeaderSize));
        Hip::Check(Hip::Malloc(&target_, pow::kTargetSize));
        Hip::Check(Hip::Malloc(&results_, resultBytes));
        void* host = nullptr;
        Hip::Check(Hip::HostMalloc(&host, static_cast<uint64_t>(lanes_) * kEntryBytes + kHostResults + kResultsHead,
                                   kHipHostMallocDefault));
        hostBuffer_ = static_cast<uint8_t*>(host);

        void* tableParameter = addressTable_;
        void* parameters[] = {&tableParameter};
        Hip::Check(Hip::Launch(addresses, 8192, 1, 1, 32, 1, 1, 0, stream_, parameters, nullptr));
        // Launch only queues the kernel. Waiting here has the table finished before the first fill
        // reads it, and a failure still reaches the caller of the constructor.
        Hip::Check(Hip::Synchronize(stream_));

        // Started last: the thread uses the lanes, handles and buffers without a lock, so they
        // must all be set by now.
        thread_.Start(name_, [this] { Run(); });
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so what was made so
        // far is freed here.
        Release();
        throw;
    }
}

GpuMiner::~GpuMiner() {
    Dispose();
    // A handler that disposed the miner left its thread to finish the round and
    // the release: join it before the members go.
    thread_.Finish();
}

int32_t GpuMiner::Lanes() const { return Failed() ? 0 : lanes_; }

void GpuMiner::SetWork(const std::optional<pow::Work>& work) {
    if (work) pow::Work::Check(*work);
    SetWork(work ? std::make_shared<const pow::Work>(*work) : nullptr);
}

// Invalid work and a disposed miner raise; a failed miner ignores the call silently, and its
// Lanes() of 0 shows the state.
void GpuMiner::SetWork(std::shared_ptr<const pow::Work> work) {
    if (work) pow::Work::Check(*work);
    if (disposed_.load(std::memory_order_acquire)) {
        throw errors::Disposed("GpuMiner");
    }
    if (Failed()) return;
    {
        std::lock_guard lock(workMutex_);
        // The work is stored before the wake, so the woken thread finds it.
        work_ = std::move(work);
    }
    wake_.Set();
}

// Returns a shared copy, so a round keeps its work alive even if SetWork replaces it meanwhile.
std::shared_ptr<const pow::Work> GpuMiner::CurrentWork() {
    std::lock_guard lock(workMutex_);
    return work_;
}

void GpuMiner::Dispose() {
    // Only the first caller goes on to wake and join; a later or concurrent call returns at once
    // without waiting for the thread.
    if (disposed_.exchange(true, std::memory_order_acq_rel)) return;
    wake_.Set();
    // On the miner thread (a handler disposing its own miner) the thread ends
    // after this round and the destructor joins it.
    thread_.JoinOthers();
}

// The miner thread's body. Exceptions from Mine end here: they become the failed state and one
// line on stderr, and the release follows on both the normal and the failing path.
void GpuMiner::Run() {
    std::string failure;
    bool failed = false;
    try {
        Mine();
    } catch (const Exception& e) {
        failed = true;
        failure = e.message();
    } catch (const std::bad_alloc&) {
        failed = true;
        failure = errors::InsufficientMemory().message();
    } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
    } catch (...) {
        failed = true;
        failure = "Unknown failure.";
    }
    if (failed) {
        failed_.store(true, std::memory_order_release);
        Console::Err("GPU " + FormatInt(device_) + ": " + EscapeOutside(failure));
    }
    Release();
}

void GpuMiner::Mine() {
    // The current device is per thread, so the constructor's selection does not carry over to this
    // one.
    Hip::Check(Hip::SetDevice(device_));
    const uint64_t resultBytes = static_cast<uint64_t>(lanes_) * kEntryBytes + kResultsHead;
    std::shared_ptr<const pow::Work> previous;  // kept alive so its address cannot be reused
    uint64_t base = 0;
    while (!disposed_.load(std::memory_order_acquire)) {
        std::shared_ptr<const pow::Work> work = CurrentWork();
        // A pause leaves `previous` and `base` alone, so giving the same object again resumes the
        // walk where it stopped.
        if (!work) {
            wake_.Wait();
            continue;
        }
        // Compares addresses, not contents: an equal work in a new object uploads again and
        // restarts at its NonceStart.
        if (work != previous) {
            // The host buffer may be overwritten because the Synchronize of the last round
            // finished every copy reading from it.
            std::memcpy(hostBuffer_ + kHostHeader, work->Header.data(), pow::kHeaderSize);
            std::memcpy(hostBuffer_ + kHostTarget, work->Target.data(), pow::kTargetSize);
            Hip::Check(Hip::Copy(header_, hostBuffer_ + kHostHeader, pow::kHeaderSize, kHipCopyHostToDevice, stream_));
            Hip::Check(Hip::Copy(target_, hostBuffer_ + kHostTarget, pow::kTargetSize, kHipCopyHostToDevice, stream_));
            base = work->NonceStart;
            previous = work;
        }

        // A launch takes pointers to argument values, so each argument needs an addressable local.
        // The order and types in the arrays must match the kernels' parameters.
        void* arena = arena_;
        void* table = addressTable_;
        void* header = header_;
        void* target = target_;
        void* results = results_;
        void* entries = static_cast<uint8_t*>(results_) + kResultsHead;
        uint64_t nonceBase = base;
        int32_t lanes = lanes_;
        void* seedParameters[] = {&arena, &header, &nonceBase, &lanes};
        void* fillParameters[] = {&arena, &table, &nonceBase, &lanes};
        void* evaluateParameters[] = {&arena, &target, &nonceBase, &lanes, &results, &entries};
        unsigned lanesU = static_cast<unsigned>(lanes_);
        // The stream runs its work in order, so each step sees the result of the one before. For
        // 65 lanes, seed and evaluate launch 2 blocks of 64 threads and fill launches 65 blocks of
        // 32.
        Hip::Check(Hip::Launch(seed_, Blocks64(lanes_), 1, 1, 64, 1, 1, 0, stream_, seedParameters, nullptr));
        Hip::Check(Hip::Launch(fill_, lanesU, 1, 1, 32, 1, 1, 0, stream_, fillParameters, nullptr));
        // Only the two counters are reset; old entries may stay, as the loop below reads no
        // further than the found count.
        Hip::Check(Hip::Clear(results_, 0, kResultsHead, stream_));
        Hip::Check(Hip::Launch(evaluate_, Blocks64(lanes_), 1, 1, 64, 1, 1, 0, stream_, evaluateParameters, nullptr));
        Hip::Check(Hip::Copy(hostBuffer_ + kHostResults, results_, resultBytes, kHipCopyDeviceToHost, stream_));
        // The host may read the results only after this wait.
        Hip::Check(Hip::Synchronize(stream_));

        const uint8_t* out = hostBuffer_ + kHostResults;
        hashes_.fetch_add(LoadLe32(out + 4), std::memory_order_relaxed);
        // The count comes from the device; capping it at the lane count keeps the loop inside the
        // buffer.
        uint64_t found = std::min<uint64_t>(LoadLe32(out), static_cast<uint64_t>(lanes_));
        for (uint64_t i = 0; i < found; ++i) {
            const uint8_t* entry = out + kResultsHead + i * kEntryBytes;
            pow::Solution solution;
            // Taken from this round's work, which SetWork may already have replaced.
            solution.Epoch = work->Epoch;
            solution.Nonce = LoadLe64(entry);
            solution.Hash.assign(entry + 8, entry + 8 + pow::kTagSize);
            found_.Raise(solution);
        }
        // With 7 lanes and a NonceStart of 1000, the next round has base 1007. The unsigned sum
        // wraps at 2^64.
        base += static_cast<uint64_t>(lanes_);
    }
}

// Handles partly built miners: null handles are skipped, and a second call does nothing.
void GpuMiner::Release() noexcept {
    if (released_) return;
    released_ = true;
    // Each step on its own: a failing status or a missing entry point must not
    // keep the rest from being freed.
    auto quietly = [](auto&& call) {
        try {
            call();
        } catch (...) {
        }
    };
    quietly([&] { Hip::SetDevice(device_); });
    // Queued work may still use the buffers, so the stream is drained before they are freed.
    if (stream_) quietly([&] { Hip::Synchronize(stream_); });
    for (void** buffer : {&arena_, &addressTable_, &header_, &target_, &results_}) {
        if (*buffer) quietly([&] { Hip::Free(*buffer); });
        *buffer = nullptr;
    }
    if (hostBuffer_) quietly([&] { Hip::HostFree(hostBuffer_); });
    hostBuffer_ = nullptr;
    if (module_) quietly([&] { Hip::ModuleUnload(module_); });
    module_ = nullptr;
    // The stream goes after everything its queued work could have used.
    if (stream_) quietly([&] { Hip::StreamDestroy(stream_); });
    stream_ = nullptr;
    // These handles belong to the unloaded module, so they are cleared and not freed.
    seed_ = fill_ = evaluate_ = nullptr;
}

}  // namespace quorvane::gpu
