// Inside the pool client: the run-wide state, one connection attempt, and the
// session on an open connection. Everything here runs on the client's strand,
// except the session-cancel callback, which runs on whichever thread cancels
// the session (the strand itself, or the thread that cancels the run).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/cancel.hpp"
#include "host/json.hpp"
#include "net/pool.hpp"
#include "net/pool_transport.hpp"
#include "pow/work.hpp"

namespace quorvane::host {
class Mining;
}

namespace quorvane::net {

// One connection attempt, from its start to FinishAttempt.
struct PoolAttempt {
    bool isFee = false;           // the account, fixed when the attempt starts
    std::set<uint64_t> pending;   // ids of submits sent and not yet answered
    bool connecting = true;       // until the TCP connect and the TLS handshake completed
    std::atomic<bool> feeEnded{false};  // set by the session-cancel callback: owed fee time served
};

class PoolClient {
public:
    PoolClient(PoolAccount account, PoolEndpoint endpoint, host::Mining& mining, CancellationToken token,
               PoolSeams seams);

    // The attempt loop, until the run's token is cancelled.
    boost::asio::awaitable<void> Run();

    // One session on a connection that is already open, for `attempt`: the
    // login, the loop and the end of the session (pool_session.cpp). The
    // attempt loop runs it after connecting; the session's fuzz target runs it
    // alone over a socket pair. Returns only for an account switch or the
    // run's cancellation; raises the error that ended the session. Runs on the
    // awaiting coroutine's executor, which must be the connection's.
    boost::asio::awaitable<void> Session(PoolAttempt& attempt, std::shared_ptr<PoolConnection> connection);

private:
    // Tasks of one session that run beside its loop, and what they delivered.
    struct SessionTasks {
        explicit SessionTasks(const boost::asio::any_io_executor& executor) : wake(executor) {}
        boost::asio::steady_timer wake;   // cancelled whenever a task delivers or ends
        bool reading = false, readDone = false;
        std::optional<std::string> line;
        std::exception_ptr readError;
        bool waiting = false, solutionReady = false;
        std::optional<pow::Solution> taken;  // the first solution of the next drain
        bool endingFee = false;              // Pool.EndFee is running
        void Wake() { wake.cancel(); }
    };

    int64_t Now() const;
    bool FeeAccountDue() const;

    // One connection: connect, session, classification, pause (pool.cpp).
    boost::asio::awaitable<void> Attempt();
    void FinishAttempt(PoolAttempt& attempt);
    boost::asio::awaitable<void> EndFee(std::shared_ptr<CancellationSource> session, std::shared_ptr<SessionTasks> tasks);

    // The tasks of a session (pool_session.cpp).
    void StartRead(const std::shared_ptr<SessionTasks>& tasks, const std::shared_ptr<Frames>& frames,
                   CancellationToken token);
    void StartWait(const std::shared_ptr<SessionTasks>& tasks, CancellationToken token);
    boost::asio::awaitable<void> WaitForTasks(const std::shared_ptr<SessionTasks>& tasks);

    struct Connection {
        PoolAttempt& attempt;
        std::shared_ptr<PoolConnection> stream;
        std::shared_ptr<CancellationSource> session;
        std::shared_ptr<SessionTasks> tasks;
        bool loggedIn = false;
        bool firstJobSeen = false;
    };
    void Dispatch(Connection& c, const host::JsonElement& root);
    void LoginReply(Connection& c, const host::JsonElement& root);
    void SubmitReply(const host::JsonElement& root);
    void Job(Connection& c, const host::JsonElement& root);
    // Submits the taken solution and every one queued now.
    boost::asio::awaitable<void> Drain(Connection& c);
    boost::asio::awaitable<void> Submit(Connection& c, const pow::Solution& solution);

    PoolAccount account_;
    PoolEndpoint endpoint_;
    host::Mining& mining_;
    CancellationToken token_;
    PoolSeams seams_;
    const host::Delay& delay_;
    boost::asio::any_io_executor executor_;

    // Run-wide state.
    uint64_t requestId_ = 0;
    int64_t feeDueTick_ = 0;
    int32_t feeBackoffMs_ = 2000;
    int32_t tlsFailures_ = 0;
    bool tlsHintShown_ = false;
};

// The error text of a pool reply's "error" member: a string's value, "" for
// null, "True"/"False", else the JSON text as received.
std::string PoolErrorText(const host::JsonElement& error);

}  // namespace quorvane::net
