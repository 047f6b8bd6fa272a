// The session on one open pool connection: the login, the loop that waits on
// the next line, the solution channel and a 100 ms tick, the jobs, the submits
// and the replies.
#include <algorithm>
#include <cmath>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/hex.hpp"
#include "base/numbers.hpp"
#include "host/mining.hpp"
#include "net/fee_address.hpp"
#include "net/pool_client.hpp"
#include "net/wire_records.hpp"

namespace quorvane::net {
namespace asio = boost::asio;

namespace {

constexpr int64_t kLoginTimeoutMs = 30000;
constexpr auto kTick = std::chrono::milliseconds(100);

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), word.begin(), word.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

std::vector<uint8_t> DecodeHex(const std::string& text) {
    auto bytes = FromHex(text);
    if (!bytes) throw FormatException("The input is not a valid hex string as it contains a non-hex character.");
    return std::move(*bytes);
}

}  // namespace

std::string PoolErrorText(const host::JsonElement& error) {
    switch (error.Kind()) {
        case host::JsonValueKind::String: return error.GetStringValue();
        case host::JsonValueKind::Null: return "";
        case host::JsonValueKind::True: return "True";
        case host::JsonValueKind::False: return "False";
        default: return std::string(error.RawText());
    }
}

// ---------------------------------------------------------------- tasks

void PoolClient::StartRead(const std::shared_ptr<SessionTasks>& tasks, const std::shared_ptr<Frames>& frames,
                           CancellationToken token) {
    tasks->reading = true;
    tasks->readDone = false;
    tasks->line.reset();
    tasks->readError = nullptr;
    asio::co_spawn(
        executor_,
        [tasks, frames, token]() -> asio::awaitable<void> {
            try {
                tasks->line = co_await frames->Read(token);
            } catch (...) {
                tasks->readError = std::current_exception();
            }
            tasks->reading = false;
            tasks->readDone = true;
            tasks->Wake();
        },
        asio::detached);
}

void PoolClient::StartWait(const std::shared_ptr<SessionTasks>& tasks, CancellationToken token) {
    tasks->waiting = true;
    tasks->solutionReady = false;
    asio::co_spawn(
        executor_,
        [this, tasks, token]() -> asio::awaitable<void> {
            try {
                tasks->taken = co_await mining_.Solutions().Receive(token);
            } catch (...) {
                // Cancelled: the session is ending.
            }
            tasks->waiting = false;
            tasks->solutionReady = true;
            tasks->Wake();
        },
        asio::detached);
}

asio::awaitable<void> PoolClient::WaitForTasks(const std::shared_ptr<SessionTasks>& tasks) {
    while (tasks->reading || tasks->waiting || tasks->endingFee) {
        tasks->wake.expires_after(kTick);
        co_await tasks->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// ---------------------------------------------------------------- session

asio::awaitable<void> PoolClient::Session(PoolAttempt& attempt, std::shared_ptr<PoolConnection> stream) {
    // The session's tasks run where it runs (the client's strand, or the
    // executor of a caller that runs one session alone).
    executor_ = co_await asio::this_coro::executor;
    // The session source and its callback: the end of every session, the fee
    // end and the run's cancellation all come through here. It runs on the
    // cancelling thread: under the coordinator's lock it settles whether the
    // owed fee time was served, takes the work from the miners (so no job of
    // this session can reach them afterwards) and closes the stream, which
    // fails the outstanding read and any write on the strand.
    std::shared_ptr<CancellationSource> session = CancellationSource::Linked(token_);
    std::optional<CancellationRegistration> onCancelled;
    onCancelled.emplace(session->Token().native(), std::function<void()>([this, &attempt, stream] {
                            std::lock_guard lock(mining_.Lock());
                            attempt.feeEnded.store(attempt.isFee && mining_.FeeRemaining() <= 0);
                            mining_.Suspend();
                            stream->Close();
                        }));
    const CancellationToken token = session->Token();

    // The login. A failure here ends the attempt before the loop.
    ++requestId_;
    std::optional<std::string> address = attempt.isFee ? std::optional<std::string>(kMainnetFeeAddress) : account_.Address;
    std::optional<std::string> worker = attempt.isFee ? std::optional<std::string>(kFeeWorker) : account_.Worker;
    LoginRequest login(requestId_, "login",
                       LoginParams(std::move(address), std::move(worker), 2,
                                   std::vector<std::string>{"submit_claimed_hash"}));
    co_await Write(*stream, ToJson(login), token, seams_.writeTimeout);
    const std::string where = endpoint_.Host + ":" + FormatInt(endpoint_.Port);
    Console::Out(attempt.isFee ? "POOL connected " + where + " slice=fee"
                               : "POOL connected " + where + " account=" + account_.Address.value_or(""));

    auto tasks = std::make_shared<SessionTasks>(executor_);
    auto frames = std::make_shared<Frames>(stream);
    Connection c{attempt, stream, session, tasks};
    StartRead(tasks, frames, token);
    StartWait(tasks, token);
    const int64_t loginDeadline = Now() + kLoginTimeoutMs;

    std::exception_ptr failure;
    bool switched = false;
    try {
        while (!token_.IsCancellationRequested()) {
            if (attempt.isFee != FeeAccountDue()) {
                // Leaving for the other account: what is queued goes out first.
                co_await Drain(c);
                switched = true;
                break;
            }
            if (!tasks->readDone && !tasks->solutionReady) {
                tasks->wake.expires_after(kTick);
                co_await tasks->wake.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (!c.loggedIn && Now() > loginDeadline) throw IOException("Pool login timed out");
            // A fee connection that never gets work would hold the fee forever
            // and the user's mining with it: it fails like a refused login.
            if (attempt.isFee && !c.firstJobSeen && Now() > loginDeadline) throw IOException("Pool sent no work");
            if (c.loggedIn && mining_.Exhausted()) {
                co_await Drain(c);
                throw IOException("Pool nonce slice exhausted, requesting a new assignment");
            }
            if (tasks->readDone) {
                tasks->readDone = false;
                if (tasks->readError) std::rethrow_exception(tasks->readError);
                if (!tasks->line) throw IOException("Pool disconnected");
                host::JsonDocument document = host::JsonDocument::Parse(std::move(*tasks->line));
                CheckStrings(document.Root());
                Dispatch(c, document.Root());
                StartRead(tasks, frames, token);
            }
            if (tasks->solutionReady) {
                tasks->solutionReady = false;
                co_await Drain(c);
                StartWait(tasks, token);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && switched && !token_.IsCancellationRequested()) {
        // The unanswered submits of a connection left for the other account
        // are forgotten, not dropped.
        attempt.pending.clear();
    }

    // The end of the session, whichever way: the callback runs now (unless it
    // already did on another thread), then the tasks are waited for.
    session->Cancel();
    co_await WaitForTasks(tasks);
    if (tasks->taken) {
        // Taken from the channel but no longer drained here: it goes back.
        if (!mining_.Solutions().TrySend(*tasks->taken)) mining_.Dropped.fetch_add(1);
        tasks->taken.reset();
    }
    // Waits for a callback still running on the thread that cancelled the run,
    // so feeEnded is settled before the attempt classifies the end.
    onCancelled.reset();
    if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- messages

void PoolClient::Dispatch(Connection& c, const host::JsonElement& root) {
    if (auto method = root.TryGetProperty("method")) {
        std::optional<std::string> name = method->GetString();
        if (name && *name == "job") {
            Job(c, root);
            return;
        }
    }
    if (auto id = root.TryGetProperty("id")) {
        const uint64_t value = id->GetUInt64();
        if (c.attempt.pending.erase(value) != 0)
            SubmitReply(root);
        else if (!c.loggedIn)
            LoginReply(c, root);
    }
}

void PoolClient::LoginReply(Connection& c, const host::JsonElement& root) {
    if (auto error = root.TryGetProperty("error")) throw IOException("Pool login: " + PoolErrorText(*error));
    std::optional<std::string> status = root.GetProperty("status").GetString();
    if (!status || *status != "ok") throw IOException("Pool login was not accepted");
    c.loggedIn = true;
}

void PoolClient::SubmitReply(const host::JsonElement& root) {
    if (auto error = root.TryGetProperty("error")) {
        std::string text = PoolErrorText(*error);
        (ContainsIgnoringCase(text, "stale") ? mining_.Stale : mining_.Dropped).fetch_add(1);
        Console::Out("POOL rejected " + EscapeOutside(text));
        return;
    }
    host::JsonElement result = root.GetProperty("result");
    host::JsonElement status = result.GetProperty("status");
    std::optional<std::string> statusText = status.GetString();
    const bool accepted = result.GetProperty("accepted").GetBoolean();
    if (accepted) {
        mining_.Accepted.fetch_add(1);
    } else {
        // A refusal must say why: a null status is an error like a missing one.
        const std::string& why = status.GetStringValue();
        (ContainsIgnoringCase(why, "defer") ? mining_.Deferred : mining_.Dropped).fetch_add(1);
    }
    Console::Out("POOL share " + EscapeOutside(result.RawText()));
}

void PoolClient::Job(Connection& c, const host::JsonElement& root) {
    host::JsonElement params = root.GetProperty("params");
    if (!c.loggedIn) throw IOException("Pool sent work before login");
    host::JsonElement headerBase = params.GetProperty("header_base");
    const std::string& headerText = headerBase.GetStringValue();
    host::JsonElement targetBase = params.GetProperty("target");
    const std::string& targetText = targetBase.GetStringValue();
    host::JsonElement jobId = params.GetProperty("job_id");
    const std::string& id = jobId.GetStringValue();
    if (headerBase.Utf16Length() != 184 || targetBase.Utf16Length() != 64 || jobId.Utf16Length() < 1 ||
        jobId.Utf16Length() > 128)
        throw IOException("Pool work fields exceed their limits");
    std::vector<uint8_t> header = DecodeHex(headerText);
    {
        std::lock_guard lock(mining_.Lock());
        // No assignment once the session-cancel callback has suspended the miners.
        if (c.session->IsCancellationRequested()) ThrowCanceled();
        std::string tip = ToHex(std::span<const uint8_t>(header).subspan(4, 40), true);
        std::vector<uint8_t> target = DecodeHex(targetText);
        const int64_t expires = mining_.ClockSource().UtcNowMs() + 60000;
        const uint64_t nonceStart = params.GetProperty("nonce_start").GetUInt64();
        const host::UInt128 nonceEnd = host::UInt128{params.GetProperty("nonce_end").GetUInt64()} + 1;
        mining_.Assign(id, std::move(tip), std::move(header), std::move(target), c.attempt.isFee, expires, nonceStart,
                       nonceEnd, true);
        if (c.attempt.isFee && !c.tasks->endingFee) {
            c.tasks->endingFee = true;
            asio::co_spawn(executor_, EndFee(c.session, c.tasks), asio::detached);
        }
    }
    if (c.attempt.isFee) feeBackoffMs_ = 2000;
    if (!c.firstJobSeen) {
        mining_.Slice(c.attempt.isFee);
        c.firstJobSeen = true;
    }
    Console::Out("POOL difficulty=" + EscapeOutside(params.GetProperty("difficulty").RawText()));
}

// ---------------------------------------------------------------- submits

asio::awaitable<void> PoolClient::Drain(Connection& c) {
    std::optional<pow::Solution> next = std::move(c.tasks->taken);
    c.tasks->taken.reset();
    if (!next) next = mining_.Solutions().TryReceive();
    while (next) {
        co_await Submit(c, *next);
        next = mining_.Solutions().TryReceive();
    }
}

asio::awaitable<void> PoolClient::Submit(Connection& c, const pow::Solution& solution) {
    // A cancelled session (the fee's end, the run's cancel) writes nothing
    // more: its solutions count stale instead of submitted but never sent.
    std::shared_ptr<const host::Job> job = mining_.Jobs().TryGet(solution.Epoch);
    const bool live = !c.session->IsCancellationRequested() && c.loggedIn && job && job->Fee == c.attempt.isFee &&
                      job->Tip == mining_.LastTip() && host::UInt128{job->NonceStart} <= solution.Nonce &&
                      host::UInt128{solution.Nonce} < job->NonceEnd;
    if (!live) {
        mining_.Stale.fetch_add(1);
        co_return;
    }
    const uint64_t id = ++requestId_;
    c.attempt.pending.insert(id);
    mining_.Submitted.fetch_add(1);
    SubmitRequest request(id, "submit", SubmitParams(job->Id, solution.Nonce, ToHex(solution.Hash)));
    co_await Write(*c.stream, ToJson(request), c.session->Token(), seams_.writeTimeout);
}

}  // namespace quorvane::net
