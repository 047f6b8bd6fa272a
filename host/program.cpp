#include "host/program.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <mutex>
#include <thread>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "host/mining.hpp"
#include "host/options.hpp"
#include "host/stats.hpp"
#include "host/tune_file.hpp"
#include "host/version.hpp"

namespace asio = boost::asio;

namespace quorvane::host {
namespace {

// A command or mode that this build does not have yet. Its message is printed
// as it is, also for the probe (whose other errors print only their kind).
class NotBuiltError : public NotSupportedException {
public:
    using NotSupportedException::NotSupportedException;
    [[noreturn]] void rethrow() const override { throw *this; }
};

// The run's one cancellation source, shared with the signal thread. The signal
// thread only ever works on its own reference, so a signal that arrives after
// clean-up began finds the source retired and does nothing.
class RunCancellation {
public:
    RunCancellation() : source_(std::make_shared<CancellationSource>()), token_(source_->Token()) {}

    CancellationToken Token() const { return token_; }

    // A cancel key or a stop signal: remembered as the user's, unless the
    // entry itself has already cancelled the run at the end of mining.
    void UserCancel() {
        std::shared_ptr<CancellationSource> source;
        {
            std::lock_guard lock(mutex_);
            if (!source_) return;
            if (!self_) user_ = true;
            source = source_;
        }
        source->Cancel();
    }

    // The entry ends the run itself (mining is over).
    void SelfCancel() {
        std::shared_ptr<CancellationSource> source;
        {
            std::lock_guard lock(mutex_);
            if (!source_) return;
            self_ = true;
            source = source_;
        }
        source->Cancel();
    }

    bool UserCancelled() const {
        std::lock_guard lock(mutex_);
        return user_;
    }

    // Clean-up: from here on signals do nothing.
    void Retire() {
        std::lock_guard lock(mutex_);
        source_.reset();
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<CancellationSource> source_;
    CancellationToken token_;
    bool user_ = false;
    bool self_ = false;
};

// Takes the cancel keys (SIGINT, SIGQUIT) and a service manager's stop
// (SIGTERM), which are blocked in every thread, on a thread of its own and
// passes each one on; the process is never terminated by them, so every way of
// stopping it ends the run in order. Every other signal keeps its default.
class SignalWatcher {
public:
    explicit SignalWatcher(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
        thread_ = std::thread([this] { Watch(); });
    }
    ~SignalWatcher() {
        stop_ = true;
        thread_.join();
    }

    static sigset_t Signals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGQUIT);
        sigaddset(&set, SIGTERM);
        return set;
    }

private:
    void Watch() {
        const sigset_t set = Signals();
        while (!stop_) {
            timespec wait{0, 100 * 1000 * 1000};
            int signal = sigtimedwait(&set, nullptr, &wait);
            if (signal == SIGINT || signal == SIGQUIT || signal == SIGTERM) onSignal_();
        }
    }

    std::function<void()> onSignal_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool Contains(const std::vector<std::string>& args, const char* word) {
    for (const auto& a : args)
        if (a == word) return true;
    return false;
}

// The error line and the exit code of a failed run.
int Report(const std::exception_ptr& error, const std::vector<std::string>& args, const RunCancellation& cancel) {
    const bool probe = !args.empty() && args[0] == "probe";
    try {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            RethrowMapped();
        }
    } catch (const OperationCanceledException& e) {
        if (cancel.UserCancelled()) return 0;
        Console::Err(probe ? e.kind() : EscapeOutside(e.message()));
    } catch (const NotBuiltError& e) {
        Console::Err(e.message());
    } catch (const std::exception& e) {
        // Messages may carry a peer's or a driver's text: one error stays one line.
        Console::Err(probe ? KindName(e) : EscapeOutside(e.what()));
    } catch (...) {
        Console::Err(probe ? "Exception" : "An unknown error ended the run.");
    }
    return 1;
}

// g++ 12 inlines Asio's frame allocator pair into this coroutine and then takes
// the pair for a mismatch (a false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Calibration when needed, the miners, the coordinator, the STATS loop beside
// the mining client, then the end in order: cancel, wait for STATS, raise.
// The STATS loop has a token of its own, cancelled only once the client has
// returned: a cancel key ends the client first, which still settles its
// counters as it ends (unanswered submits count as dropped), and the stats
// file's final write comes after that.
asio::awaitable<void> Mine(Options& options, MinerList& miners, RunCancellation& cancel,
                           const asio::thread_pool::executor_type& pool) {
    const CancellationToken token = cancel.Token();
    ProgramCommands& commands = Program::Commands();
    if (options.NeedsTune()) co_await commands.Calibrate(options, token);
    const bool solo = options.Mode == "solo";
    const ProgramCommands::Client& client = solo ? commands.Solo : commands.Pool;
    if (!client)
        throw NotBuiltError(solo ? "Solo mode is not built yet: this build has no node client to mine with"
                                 : "Pool mode is not built yet: this build has no pool client to mine with");

    miners = Program::CreateMiners(options);
    Mining mining(miners);
    mining.SetAddress(options.Address);
    mining.Listen();

    // The STATS loop runs on a strand of its own; its end (an error or none) comes back through the channel.
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;
    auto executor = co_await asio::this_coro::executor;
    auto statsDone = std::make_shared<Done>(executor, 1);
    CancellationSource statsCancel;
    asio::co_spawn(asio::make_strand(pool), mining.Stats(StatsSettingsOf(options), statsCancel.Token()),
                   [statsDone](std::exception_ptr error) { statsDone->try_send(boost::system::error_code{}, error); });

    std::exception_ptr outcome;
    try {
        co_await client(options, mining, token);
    } catch (...) {
        outcome = std::current_exception();
    }
    cancel.SelfCancel();
    statsCancel.Cancel();
    auto [ec, statsError] = co_await statsDone->async_receive(asio::as_tuple(asio::use_awaitable));
    if (statsError) {
        try {
            std::rethrow_exception(statsError);
        } catch (const OperationCanceledException&) {
            // The end of the loop that the cancel above asked for.
        } catch (...) {
            outcome = std::current_exception();
        }
    }
    if (outcome) std::rethrow_exception(outcome);
}
#pragma GCC diagnostic pop

asio::awaitable<int> Run(const std::vector<std::string>& args, RunCancellation& cancel,
                         asio::thread_pool::executor_type pool) {
    CancellationToken token = cancel.Token();
    MinerList miners;
    int exitCode = 0;
    std::exception_ptr error;
    try {
        Options options = Options::Parse(args, token);
        ProgramCommands& commands = Program::Commands();
        if (options.ProbeCommand) {
            if (!commands.Probe) throw NotBuiltError("The probe command is not built yet");
            co_await commands.Probe(options, token);
        } else if (options.BenchCommand) {
            if (!commands.Bench) throw NotBuiltError("The bench command is not built yet");
            co_await commands.Bench(options, token);
        } else if (options.TuneCommand) {
            co_await commands.Calibrate(options, token);
        } else {
            co_await Mine(options, miners, cancel, pool);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) exitCode = Report(error, args, cancel);
    DisposeMiners(miners);
    cancel.Retire();
    co_return exitCode;
}

}  // namespace

const std::string& Program::Version() { return VersionText(); }

ProgramCommands& Program::Commands() {
    static ProgramCommands* commands = new ProgramCommands{};
    return *commands;
}

int Program::Main(const std::vector<std::string>& args) {
    // The stop signals are blocked first, in this thread and so in every thread
    // started from here on: only the watcher below takes them, and one that
    // arrives before it runs stays pending until it does.
    const sigset_t signals = SignalWatcher::Signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Console::Out("quorvane " + Version());
    if (Contains(args, "--version")) return 0;
    if (Contains(args, "--help")) {
        Console::Out(UsageText());
        return 0;
    }

    RunCancellation cancel;
    SignalWatcher watcher([&cancel] { cancel.UserCancel(); });
    asio::thread_pool pool(4);
    int exitCode = 1;
    try {
        auto strand = asio::make_strand(pool);
        exitCode = asio::co_spawn(strand, Run(args, cancel, pool.get_executor()), asio::use_future).get();
    } catch (const std::exception& e) {
        Console::Err(e.what());
    }
    pool.stop();
    pool.join();
    return exitCode;
}

}  // namespace quorvane::host
