// A pool client run for the tests: the real coordinator over fake miners and a
// fake clock, the client on an io_context of its own thread, and the scripted
// pool (tests/peers/pool.py) on loopback.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "base/hex.hpp"
#include "host/json.hpp"
#include "host/mining.hpp"
#include "net/fee_address.hpp"
#include "net/pool.hpp"
#include "tests/host/mining_fakes.hpp"
#include "tests/support/peer_process.hpp"

namespace quorvane::net::testing {

using host::testing::ConsoleCapture;
using host::testing::FakeClock;
using host::testing::FakeMiner;
using host::testing::VirtualDelay;
using quorvane::testing::PeerProcess;
using quorvane::testing::TempDir;
using namespace std::chrono_literals;

// Builds JSON scripts for a scripted pool process and runs a pool client against it on a separate
// thread. The string helpers nest: steps form a connection, and connections form a script. The rig
// writes the script to disk, starts the peer and points the account at its port; a test may still
// change the account before Start. Tests then follow the run through captured console lines and
// the peer's event lines. Stop cancels the run, joins the thread and tells how the client ended.
inline std::string Quote(const std::string& text) { return host::JsonString(text); }

// Script steps of tests/peers/pool.py.
inline std::string Recv() { return R"({"recv": 1})"; }
// The line is usually JSON itself and is embedded as a string, so {"a":1} becomes "{\"a\":1}" in
// the script.
inline std::string Send(const std::string& line) { return R"({"send": )" + Quote(line) + "}"; }
// `how` is pasted without escaping, so it must be a plain word.
inline std::string Close(const std::string& how = "fin") { return R"({"close": ")" + how + "\"}"; }
inline std::string Hold() { return R"({"hold": 1})"; }
inline std::string Stall() { return R"({"stall": 1})"; }
// The login reply, each job and the submit reply are embedded as quoted strings. No jobs gives an
// empty array.
inline std::string Serve(const std::string& login, const std::vector<std::string>& jobs, const std::string& submit) {
    std::string list;
    for (const auto& j : jobs) list += (list.empty() ? "" : ",") + Quote(j);
    return R"({"serve": {"login": )" + Quote(login) + R"(, "jobs": [)" + list + R"(], "submit": )" + Quote(submit) + "}}";
}
// Steps are pasted as they are, because they are already JSON. {{Recv()}, {Hold()}} becomes
// {"connections": [[{"recv": 1}], [{"hold": 1}]]}.
inline std::string Script(const std::vector<std::vector<std::string>>& connections) {
    std::string out = R"({"connections": [)";
    for (size_t i = 0; i < connections.size(); ++i) {
        out += i ? ", [" : "[";
        for (size_t k = 0; k < connections[i].size(); ++k) out += (k ? ", " : "") + connections[i][k];
        out += "]";
    }
    return out + "]}";
}

// $ID is passed on literally and makes this text invalid JSON, so it has to go through a quoting
// helper such as Send or Serve and not be pasted in as an object.
inline const std::string kLoginOk = R"({"id":$ID,"status":"ok"})";
inline const std::string kAccepted = R"({"id":$ID,"result":{"status":"OK","accepted":true}})";

// A header whose byte i is i, a target of all 0xFF.
inline std::string HeaderHex() {
    // 92 bytes give 184 hex digits. Every index fits in a byte, so all bytes differ and a shifted
    // or swapped one shows.
    std::vector<uint8_t> h(92);
    for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i);
    return ToHex(h);
}
// The numbers are text pasted without quotes, so a test can pass values outside any integer type.
// An empty difficulty leaves the key out. The default target is 64 hex digits, 32 bytes.
inline std::string Job(const std::string& id = "j1", const std::string& start = "0", const std::string& end = "999999",
                       const std::string& difficulty = "1", const std::string& header = HeaderHex(),
                       const std::string& target = std::string(64, 'f')) {
    return R"({"method":"job","params":{"header_base":")" + header + R"(","target":")" + target + R"(","job_id":)" +
           Quote(id) + R"(,"nonce_start":)" + start + R"(,"nonce_end":)" + end +
           (difficulty.empty() ? "" : R"(,"difficulty":)" + difficulty) + "}}";
}

// How a cancelled run may end: without an error, or with the cancellation that
// surfaced in a connect, read, write or pause.
inline bool NormalStop(const std::string& kind) { return kind == "none" || kind == "OperationCanceledException"; }

// The scripted pool's events of one kind ("recv", "accept", ...), parsed.
inline std::vector<host::JsonElement> PoolEvents(const PeerProcess& pool, const std::string& kind) {
    std::vector<host::JsonElement> out;
    auto lines = pool.Lines();
    for (size_t i = 1; i < lines.size(); ++i) {
        auto root = host::JsonDocument::Parse(lines[i]).Root();
        if (root.GetProperty("event").GetStringValue() == kind) out.push_back(root);
    }
    return out;
}

// The lines the scripted pool received, in order.
inline std::vector<std::string> PoolReceived(const PeerProcess& pool) {
    std::vector<std::string> out;
    for (const auto& e : PoolEvents(pool, "recv")) out.push_back(e.GetProperty("line").GetStringValue());
    return out;
}

class PoolRig {
public:
    explicit PoolRig(const std::string& script, std::vector<std::string> peerArgs = {}, int32_t lanes = 2) {
        // The script must be on disk before the peer starts, and the peer must be running before
        // its port can go into the account's URL.
        std::vector<std::string> args{"--script", dir.Write("script.json", script)};
        args.insert(args.end(), peerArgs.begin(), peerArgs.end());
        pool = std::make_unique<PeerProcess>("pool.py", args);
        // Shared with the coordinator, so tests can raise solutions and read the assignments on
        // the same miner.
        cpu = std::make_shared<FakeMiner>("CPU", lanes);
        host::MiningEnvironment env;
        env.clock = &clock;
        mining = std::make_unique<host::Mining>(host::Mining::Miners{cpu}, env);
        mining->Listen();
        account.Url = "127.0.0.1:" + std::to_string(pool->Port());
        account.Address = "ADDR";
        account.Worker = "rig";
        seams.delay = &delay;
    }
    ~PoolRig() {
        // Covers a test that left early through a failed ASSERT: destroying a joinable thread
        // would end the process. After Stop there is nothing left to do.
        if (thread.joinable()) {
            run.Cancel();
            thread.join();
        }
    }

    void Start() {
        io.emplace();
        thread = std::thread([this] {
            boost::asio::co_spawn(*io, Pool::Run(account, *mining, run.Token(), seams), [this](std::exception_ptr e) {
                std::string kind = "none";
                if (e) {
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception& x) {
                        kind = KindName(x);
                    }
                }
                // The promise can be fulfilled once and its future taken once, so a rig serves a
                // single Start and a single Stop.
                ended.set_value(kind);
            });
            // Returns when no work is left, that is, after the client and its completion handler
            // have finished.
            io->run();
        });
    }
    // Cancels the run and returns the kind of the error that ended it ("none").
    std::string Stop() {
        run.Cancel();
        auto future = ended.get_future();
        EXPECT_EQ(future.wait_for(60s), std::future_status::ready) << "the client did not end";
        thread.join();
        return future.get();
    }
    // Runs `fn` on the client's thread between two of its steps, and waits for it.
    template <class Fn>
    void OnClient(Fn fn) {
        // Capturing by reference works because the caller blocks until `fn` has run. Call this
        // after Start, while the client still runs, and never from the client's own thread, which
        // would wait for itself.
        std::promise<void> done;
        boost::asio::post(*io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Console lines starting with `prefix`.
    std::vector<std::string> Out(const std::string& prefix = "") const {
        std::vector<std::string> lines;
        for (const auto& l : console.Out())
            if (l.rfind(prefix, 0) == 0) lines.push_back(l);
        return lines;
    }
    // Waits until `count` console lines start with `prefix`.
    bool WaitOut(const std::string& prefix, size_t count = 1) const {
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            if (Out(prefix).size() >= count) return true;
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "no " << count << " line(s) starting with " << prefix;
        return false;
    }
    template <class Pred>
    bool WaitUntil(Pred pred, const char* what) const {
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "timed out waiting for " << what;
        return false;
    }
    std::vector<host::JsonElement> Events(const std::string& kind) const { return PoolEvents(*pool, kind); }
    std::vector<std::string> Received() const { return PoolReceived(*pool); }
    bool WaitReceived(size_t count) const {
        return pool->WaitFor([&](const std::vector<std::string>& lines) {
            return PeerProcess::CountLines(lines, {"\"event\": \"recv\""}) >= count;
        });
    }
    // The epoch the fake miner works on now (0 when paused).
    uint64_t CurrentEpoch() const {
        auto w = cpu->Current();
        return w ? w->Epoch : 0;
    }

    // Declared before the pool, so the script's directory outlives the peer process.
    TempDir dir;
    std::unique_ptr<PeerProcess> pool;
    FakeClock clock;
    CancellationSource run;
    // Built from clock and run, so it has to stay below both.
    VirtualDelay delay{clock, run};
    std::shared_ptr<FakeMiner> cpu;
    std::unique_ptr<host::Mining> mining;
    ConsoleCapture console;
    PoolAccount account;
    PoolSeams seams;
    // Empty until Start; OnClient dereferences it without a check.
    std::optional<boost::asio::io_context> io;
    std::thread thread;
    std::promise<std::string> ended;
};

}  // namespace quorvane::net::testing
