#include "net/solo.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "host/async.hpp"
#include "host/json.hpp"
#include "host/mining.hpp"
#include "host/options.hpp"
#include "net/fee_address.hpp"
#include "net/node_replies.hpp"

namespace quorvane::net {

namespace asio = boost::asio;
using host::Job;
using host::JsonDocument;
using host::JsonElement;

namespace {

// The pause after every pass. A failed pass waits twice: kFailureWaitMs inside Fail and then this
// one in Run.
constexpr int64_t kPassWaitMs = 100;
constexpr int64_t kFailureWaitMs = 2000;
constexpr int64_t kRefreshMs = 60'000;
constexpr int32_t kFeeBackoffStartMs = 2000;
constexpr int32_t kFeeBackoffMaxMs = 60'000;

// The wallet password: the file's text without the line breaks at its end
// (blanks are part of the password). The file's bytes are wiped here; the
// caller wipes the password.
std::string ReadPassword(const std::string& path) {
    std::string bytes = ReadFileText(path);
    TextWiper wipeBytes(bytes);
    std::string password = DecodeSecretText(bytes);
    size_t end = password.size();
    while (end > 0 && (password[end - 1] == '\r' || password[end - 1] == '\n')) --end;
    password.resize(end);  // shrinking keeps the one buffer
    return password;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool ContainsIgnoreCase(std::string_view text, std::string_view word) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), word.begin(), word.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// The pointer must not be null, as rethrowing a null exception_ptr is undefined. Rethrowing is how
// the stored exception's type is recovered; bad_alloc is caught first because it derives from
// std::exception.
std::string MessageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return errors::InsufficientMemory().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

// Which templates came without an id (a JSON null): their renewals and
// submissions leave "template_id" out, while an empty id is sent. The loop
// writes it and the submit task reads it, both on the solo strand.
class NullIds {
public:
    // Must run after the job is in the table. It first drops epochs whose jobs have left the
    // table, which keeps the set no larger than the table itself.
    void Record(const host::Mining& mining, uint64_t epoch, bool null) {
        std::erase_if(epochs_, [&](uint64_t e) { return !mining.Jobs().TryGet(e); });
        if (null) epochs_.insert(epoch);
    }
    std::optional<std::string> IdOf(const Job& job) const {
        if (epochs_.contains(job.Epoch)) return std::nullopt;
        return job.Id;
    }

private:
    std::set<uint64_t> epochs_;
};

class SoloLoop {
public:
    SoloLoop(host::Options& options, host::Mining& mining, CoreClient& client, CancellationToken token,
             const host::Delay& delay, std::shared_ptr<std::atomic<int32_t>> templateChanged, NullIds& nullIds)
        : options_(options),
          mining_(mining),
          client_(client),
          token_(std::move(token)),
          delay_(delay),
          clock_(mining.ClockSource()),
          templateChanged_(std::move(templateChanged)),
          nullIds_(nullIds) {}

    asio::awaitable<void> Run() {
        while (!token_.IsCancellationRequested()) {
            const int64_t now = clock_.MonotonicMs();
            // After a failed fee request feeDueTick_ lies in the future, so isFee is false and
            // passes go on with user work until the backoff is over.
            const bool isFee = mining_.Fee() && now >= feeDueTick_;
            std::exception_ptr failure;
            try {
                // Repeated in each pass until it succeeds once; WantTemplate refuses to ask for
                // work before the fee address is known.
                if (!feeAddress_) co_await DetectNetwork();
                if (WantTemplate(now, isFee)) co_await NewTemplate(now, isFee);
                // A template fetched a line earlier is not renewed in the same pass, because
                // RenewAt puts renewAt_ at least 1000 ms after `now`.
                if (job_ && now >= renewAt_) co_await Renew(now);
            } catch (const OperationCanceledException&) {
                // Only a cancelled run ends the loop. A cancellation of any other origin, such as
                // a request's own timeout, is treated like every other failure.
                if (token_.IsCancellationRequested()) throw;
                failure = std::current_exception();
            } catch (...) {
                failure = std::current_exception();
            }
            // The failure is handled out here because co_await is not allowed inside a catch
            // handler.
            if (failure) co_await Fail(failure, now, isFee);
            co_await delay_.Until(clock_, clock_.MonotonicMs() + kPassWaitMs, token_);
        }
    }

private:
    asio::awaitable<void> DetectNetwork() {
        JsonDocument reply = co_await client_.Call("/api/block/0", std::nullopt, token_);
        const bool testnet = IsTestNetwork(reply.Root());
        feeAddress_ = std::string(testnet ? kTestnetFeeAddress : kMainnetFeeAddress);
        Console::Out(std::string("FEE network=") + (testnet ? "testnet" : "mainnet"));
    }

    // The terms in order, no further than the first that holds: the node's
    // event flag is taken only when nothing else asks for a template.
    bool WantTemplate(int64_t now, bool isFee) {
        if (!feeAddress_) return false;
        if (!job_) return true;
        // sliceFee_ changes only once a template of the other kind has arrived, so a failed switch
        // between user and fee work is tried again.
        if (!sliceStarted_ || sliceFee_ != isFee) return true;
        if (now >= refreshAt_) return true;
        // The exchange clears the flag before the request is made. If that request fails the event
        // is not lost, because Fail zeroes refreshAt_ and the next pass asks anyway.
        return templateChanged_->exchange(0) != 0;
    }

    asio::awaitable<void> NewTemplate(int64_t now, bool isFee) {
        // A user slice may have no address configured. The query is then left out, and the reply
        // shows which reward address is used.
        const std::optional<std::string>& address = isFee ? feeAddress_ : options_.Address;
        std::string path = "/api/mining/blocktemplate";
        if (address) path += "?address=" + PercentEncode(*address);
        JsonDocument reply = co_await client_.Call(std::move(path), std::nullopt, token_);
        const JsonElement root = reply.Root();
        TemplateReply t = ReadTemplate(root);

        // Job::Id cannot express a missing id, so null becomes an empty string here and NullIds
        // remembers the difference.
        Job job = mining_.Assign(t.id.value_or(std::string()), std::move(t.tip), std::move(t.header),
                                 std::move(t.target), isFee, t.expires, 0, 0, false);
        job_ = job;
        nullIds_.Record(mining_, job.Epoch, !t.id);
        // One successful fee template resets the backoff to 2000 ms.
        if (isFee) feeBackoffMs_ = kFeeBackoffStartMs;
        if (!isFee && !options_.Address) mining_.SetAddress(RewardAddressUsed(root));
        if (isFee)
            Console::Out("SOLO slice=fee");
        else
            Console::Out("SOLO reward_address=" + EscapeOutside(RewardAddressUsed(root).value_or(std::string())));
        // Slice is called only after the new kind of job has been assigned, so a failed request
        // leaves both the old job and the old slice in place.
        if (!sliceStarted_ || sliceFee_ != isFee) {
            mining_.Slice(isFee);
            sliceStarted_ = true;
            sliceFee_ = isFee;
        }
        // Counted from the start of the pass, so the time the request took is part of the 60
        // seconds.
        refreshAt_ = now + kRefreshMs;
        renewAt_ = RenewAt(now, job.Expires, clock_.UtcNowMs());
    }

    asio::awaitable<void> Renew(int64_t now) {
        // A failed renewal is not repeated as such: Fail makes the next pass fetch a new template,
        // and that sets renewAt_ afresh.
        JsonDocument reply =
            co_await client_.Call("/api/mining/renewtemplate", CorePayload(nullIds_.IdOf(*job_)), token_);
        const int64_t expires = ReadRenewal(reply.Root());
        // The miners keep their work; the new expiry keeps the job in the table.
        Job renewed = job_->WithExpires(expires);
        // The table gets the renewed job before job_ does; SubmitSolutions looks jobs up in the
        // table and not in the loop.
        mining_.Jobs().Set(renewed);
        job_ = std::move(renewed);
        renewAt_ = RenewAt(now, expires, clock_.UtcNowMs());
        Console::Out("LEASE renewed id=" + EscapeOutside(job_->Id));
    }

    asio::awaitable<void> Fail(const std::exception_ptr& failure, int64_t now, bool isFee) {
        Console::Out("SOLO waiting: " + EscapeOutside(MessageOf(failure)));
        // Without a fee address the failure came from network detection, which is no reason to
        // postpone fee work.
        if (isFee && feeAddress_) {
            feeDueTick_ = now + feeBackoffMs_;
            // Successive failures wait 2000, 4000, 8000, 16000 and 32000 ms; the next doubling
            // would be 64000 and is capped at 60000.
            feeBackoffMs_ = std::min(feeBackoffMs_ * 2, kFeeBackoffMaxMs);
            Console::Out("FEE waiting, user work continues and unpaid fee time is retained");
        }
        bool noWallet = false;
        try {
            std::rethrow_exception(failure);
        } catch (const ApiException& e) {
            // The node's message text is the only sign used here that a wallet is missing, so a
            // change of its wording would stop the automatic load.
            noWallet = ContainsIgnoreCase(e.message(), "no wallet loaded");
        } catch (...) {
        }
        if (noWallet && options_.WalletPasswordFile) co_await LoadWallet();
        // Zero makes the refresh due at once, so the next pass asks for a template even if the old
        // one is still recent.
        refreshAt_ = 0;
        co_await delay_.Until(clock_, clock_.MonotonicMs() + kFailureWaitMs, token_);
    }

    asio::awaitable<void> LoadWallet() {
        try {
            token_.ThrowIfCancellationRequested();
            std::string password = ReadPassword(*options_.WalletPasswordFile);
            TextWiper wipePassword(password);
            token_.ThrowIfCancellationRequested();
            // The password's buffer moves into the payload (no copy); the call
            // wipes the payload and the body that carried it.
            CorePayload payload(std::nullopt, std::nullopt, std::move(password));
            co_await client_.Call("/api/wallet/load", std::move(payload), token_);
            Console::Out("WALLET loaded");
        } catch (const OperationCanceledException& e) {
            if (token_.IsCancellationRequested()) throw;
            Console::Out("WALLET waiting: " + EscapeOutside(e.message()));
        } catch (const std::exception& e) {
            Console::Out("WALLET waiting: " + EscapeOutside(e.what()));
        }
    }

    host::Options& options_;
    host::Mining& mining_;
    CoreClient& client_;
    CancellationToken token_;
    const host::Delay& delay_;
    const Clock& clock_;
    std::shared_ptr<std::atomic<int32_t>> templateChanged_;
    NullIds& nullIds_;

    // Empty until the first template arrives; Run tests it before Renew dereferences it.
    std::optional<Job> job_;
    std::optional<std::string> feeAddress_;
    // Zero means due at once, for this and the two times below.
    int64_t refreshAt_ = 0;
    int64_t renewAt_ = 0;
    int64_t feeDueTick_ = 0;
    int32_t feeBackoffMs_ = kFeeBackoffStartMs;
    // Needed beside sliceFee_, whose initial false would otherwise look like a user slice already
    // running, and the first Slice call would be skipped.
    bool sliceStarted_ = false;
    bool sliceFee_ = false;
};

// Handles one solution at a time and waits for each reply before taking the next, so an accepted
// block is already known when the following solution is judged.
asio::awaitable<void> SubmitSolutions(CoreClient& client, host::Mining& mining, CancellationToken token,
                                      const NullIds* nullIds) {
    uint64_t lastAcceptedTipEpoch = 0;  // tips are numbered from 1
    for (;;) {
        pow::Solution solution = co_await mining.Solutions().Receive(token);
        // The job read here serves the whole solution, even if the loop replaces it meanwhile.
        std::shared_ptr<const Job> job = mining.Jobs().TryGet(solution.Epoch);
        // Nothing is sent when the job has left the table, when the tip has moved on, or when a
        // block on the same tip was already accepted. These count as stale but not as submitted.
        if (!job || job->Tip != mining.LastTip() || job->TipEpoch == lastAcceptedTipEpoch) {
            mining.Stale.fetch_add(1);
            continue;
        }
        mining.Submitted.fetch_add(1);
        const std::string epoch = FormatUInt(solution.Epoch);
        Console::Out("SUBMIT epoch=" + epoch + " nonce=" + FormatUInt(solution.Nonce) +
                     " fee=" + (job->Fee ? "true" : "false"));
        std::exception_ptr failure;
        try {
            // Without a NullIds the job's id is sent even when it is empty; with one, a template
            // that came without an id leaves the field out.
            std::optional<std::string> id = nullIds ? nullIds->IdOf(*job) : std::optional<std::string>(job->Id);
            JsonDocument reply = co_await client.Call("/api/mining/submitblock",
                                                      CorePayload(std::move(id), solution.Nonce), token);
            if (SubmitAccepted(reply.Root())) {
                // Later solutions on this tip are now turned away at the top of the loop.
                lastAcceptedTipEpoch = job->TipEpoch;
                mining.Accepted.fetch_add(1);
                Console::Out("ACCEPTED epoch=" + epoch);
            } else {
                mining.Dropped.fetch_add(1);
                Console::Out("DROPPED epoch=" + epoch);
            }
        } catch (const OperationCanceledException&) {
            // A request cut off by the cancel counts as submitted only.
            if (token.IsCancellationRequested()) throw;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) continue;
        bool stale = false;
        try {
            std::rethrow_exception(failure);
        } catch (const ApiException& e) {
            // Statuses 400 and 409 count as stale; any other failure, including one that never got
            // a status, counts as dropped. The solution is not sent again in either case.
            stale = e.status() == 400 || e.status() == 409;
        } catch (...) {
        }
        (stale ? mining.Stale : mining.Dropped).fetch_add(1);
        Console::Out("SUBMIT failed: " + EscapeOutside(MessageOf(failure)));
    }
}

// The end of a task, an error or none, handed back to the loop.
using TaskDone = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;

asio::awaitable<void> RunOnStrand(host::Options& options, host::Mining& mining, CancellationToken token,
                                  SoloSettings settings, std::shared_ptr<CoreClient> client) {
    auto strand = co_await asio::this_coro::executor;
    const host::Delay& delay = settings.delay ? *settings.delay : host::SystemDelay();

    // The tasks stop with the run, or when the loop ends in any other way.
    std::shared_ptr<CancellationSource> tasks = CancellationSource::Linked(token);
    auto templateChanged = std::make_shared<std::atomic<int32_t>>(1);
    NullIds nullIds;

    // Room for one message lets a task that ends early leave its result without blocking; it is
    // read only after the loop has ended.
    auto eventsDone = std::make_shared<TaskDone>(strand, 1);
    auto submitDone = std::make_shared<TaskDone>(strand, 1);
    // The callback shares ownership of the flag, so the flag lives as long as the callback does.
    asio::co_spawn(strand, client->Events([templateChanged] { templateChanged->exchange(1); }, tasks->Token()),
                   [eventsDone](std::exception_ptr e) { eventsDone->try_send(boost::system::error_code{}, e); });
    // The task points at nullIds in this coroutine's frame, so the function must not return before
    // submitDone has been received.
    asio::co_spawn(strand, SubmitSolutions(*client, mining, tasks->Token(), &nullIds),
                   [submitDone](std::exception_ptr e) { submitDone->try_send(boost::system::error_code{}, e); });

    std::exception_ptr outcome;
    try {
        SoloLoop loop(options, mining, *client, token, delay, templateChanged, nullIds);
        co_await loop.Run();
    } catch (...) {
        // Kept instead of raised at once: both tasks have to be stopped and awaited first.
        outcome = std::current_exception();
    }
    tasks->Cancel();
    for (auto& done : {eventsDone, submitDone}) {
        auto [ec, error] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        // The first error wins: the loop's, then the event reader's, then the submit task's. The
        // receive still happens for both, so neither task outlives this frame.
        if (!error || outcome) continue;
        try {
            std::rethrow_exception(error);
        } catch (const OperationCanceledException&) {
            // Cancellation is how the tasks normally end after the Cancel above, so it is not
            // reported as an error.
            if (!tasks->IsCancellationRequested()) outcome = std::current_exception();
        } catch (...) {
            outcome = std::current_exception();
        }
    }
    // Comes after both tasks have finished, since they use the client until then.
    client->Dispose();
    if (outcome) std::rethrow_exception(outcome);
}

}  // namespace

std::string PercentEncode(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Iterating as unsigned char keeps bytes from 0x80 up non-negative, so that c >> 4 is a valid
    // index into kDigits.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // Each byte is encoded on its own: '/' is 0x2F and becomes "%2F", and a two-byte UTF-8
            // character becomes two such groups.
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0xF]);
        }
    }
    return out;
}

// nowMs is monotonic while the other two are UTC. Only their difference is added to nowMs, so the
// two clocks never mix.
int64_t RenewAt(int64_t nowMs, int64_t expiresMs, int64_t utcNowMs) {
    // The remaining lease wraps like the node's own 64-bit arithmetic would;
    // the conversion back to signed is modular in C++20.
    const auto remaining = static_cast<int64_t>(static_cast<uint64_t>(expiresMs) - static_cast<uint64_t>(utcNowMs));
    // Renewal falls at half the remaining lease, held between 1 and 30 seconds: 40 s left gives 20
    // s, 90 s gives 30 s instead of 45, and a lease that ran out 5 s ago gives 1 s.
    const int64_t half = remaining / 2;
    return nowMs + std::clamp<int64_t>(half, 1000, 30'000);
}

asio::awaitable<void> Solo::Run(host::Options& options, host::Mining& mining, CancellationToken token) {
    co_await Run(options, mining, std::move(token), SoloSettings{});
}

asio::awaitable<void> Solo::Run(host::Options& options, host::Mining& mining, CancellationToken token,
                                SoloSettings settings) {
    auto client = std::make_shared<CoreClient>(options, settings.client);
    // The loop and its two tasks share one strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // Awaiting the spawned coroutine brings its exception back to the caller. It also keeps this
    // frame waiting until the run is over; options and mining are passed by reference and must
    // live that long.
    co_await asio::co_spawn(strand, RunOnStrand(options, mining, std::move(token), settings, client),
                            asio::use_awaitable);
}

asio::awaitable<void> Solo::Submit(CoreClient& client, host::Mining& mining, CancellationToken token) {
    // The null pointer means that no record of missing ids exists, so each job's id is sent as
    // stored.
    co_await SubmitSolutions(client, mining, std::move(token), nullptr);
}

}  // namespace quorvane::net
