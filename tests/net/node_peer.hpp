// The scripted node (tests/peers/node.py) as a child process: the tests send
// it commands and read back every request it received, byte for byte.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/json.hpp"

// Starts a Python script as a child process, writes commands to its stdin as JSON lines, and turns
// the JSON lines from its stdout into state that tests can query. The constructor returns once the
// child has reported its port, and a command returns once the child has acknowledged it. A single
// reader thread parses the output. It shares the request and hold lists with the tests under one
// mutex, while the port and the counters are atomics. Waiting goes through one polling loop that
// the reader wakes after each line it handles.
extern char** environ;

#ifndef QUORVANE_PEERS_DIR
#error "link quorvane_test_peers for QUORVANE_PEERS_DIR"
#endif

namespace quorvane::net::testing {

using host::JsonNode;

// Raw is decoded from base64 and may hold arbitrary bytes, including NUL. Headers is a list of
// pairs instead of a map, so repeated names and their order are kept.
struct NodeRequest {
    int64_t N = 0;
    std::string Method, Target, Body, Raw;
    std::vector<std::pair<std::string, std::string>> Headers;
    // Without a '?' find gives npos and substr returns the whole target; "/a?b=1" gives "/a".
    std::string Path() const { return Target.substr(0, Target.find('?')); }
};

// Skips characters outside the alphabet, such as '=' and line breaks, instead of failing, and
// drops fewer than 8 leftover bits. "TWE=" has the values 19, 22 and 4: after the second there are
// 12 bits, giving 'M' with 4 left, and after the third 10 bits, giving 'a' with 2 left, which are
// dropped.
inline std::string Base64Decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    // Only the lowest `count` bits are still pending, 12 at most. Older ones shift out of the top,
    // which is well defined for an unsigned type.
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) continue;
        bits = bits << 6 | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // The mask removes bits that already went out with earlier bytes.
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// A reply the node sends: status, body and how the body is framed ("length",
// "chunked", "close"); further keys through Set.
inline JsonNode Reply(int status, std::string body, std::string mode = "length") {
    JsonNode r = JsonNode::Object();
    r.Set("status", status);
    r.Set("body", std::move(body));
    r.Set("mode", std::move(mode));
    return r;
}

class NodePeer {
public:
    // `args` are passed to node.py (for example --cert and --key for https).
    explicit NodePeer(std::vector<std::string> args = {}) {
        int in[2], out[2];
        // O_CLOEXEC keeps these descriptors out of other child processes. A stray copy of the
        // stdin write end would keep the node from seeing the end of its commands. The dup2 copies
        // at 0 and 1 do not inherit the flag, so they survive the exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The real port is learnt from the node's "listening" line, not from this argument list.
        std::vector<std::string> argv = {"python3", std::string(QUORVANE_PEERS_DIR) + "/node.py", "--port", "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        // The pointers refer to the strings in argv, so argv must not change from here until the
        // spawn. The array has to end with a null pointer.
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, cargv.data(), environ) != 0)
            throw std::runtime_error("cannot start python3");
        // The parent then closes its copies of the child's ends. With out[1] still open here, the
        // reader would never see end of file.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        // The reader owns this descriptor and closes it. It has to run before the wait below,
        // because it is what sets port_.
        reader_ = std::thread([this, fd = out[0]] { Read(fd); });
        if (!WaitFor([this] { return port_.load() != 0; }, std::chrono::seconds(60)))
            throw std::runtime_error("node.py did not start");
    }

    ~NodePeer() {
        if (stdin_ >= 0) ::close(stdin_);  // the node ends at the end of its commands
        int status = 0;
        // Gives the node up to 100 polls of 20 ms, about 2 s, to exit by itself.
        for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // If the loop already reaped the child, this returns -1 and not 0, so no signal goes to a
        // pid that is no longer ours.
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        // Joined last: the reader leaves its loop when the node's exit closes the pipe.
        reader_.join();
    }

    // The reader thread holds `this`, so the object must stay at its address. Deleting the copies
    // rules out moves too.
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;

    int Port() const { return port_.load(); }
    std::string Url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(Port()) + path; }

    // Sends one command and waits for its acknowledgement.
    void Command(JsonNode command) {
        std::string line = command.ToJson() + "\n";
        int64_t seq;
        {
            // The number is not part of the command text, so matching relies on the node's ack
            // numbers following the order of commands, starting at 1.
            std::lock_guard lock(mutex_);
            seq = ++sent_;
        }
        if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("node.py command write failed");
        // An ack for a later command also satisfies this: command 3 is released by 3 or by 4.
        if (!WaitFor([this, seq] { return acked_.load() >= seq; }, std::chrono::seconds(60)))
            throw std::runtime_error("node.py did not answer a command");
    }
    void Route(const std::string& path, JsonNode reply) {
        JsonNode c = JsonNode::Object();
        c.Set("cmd", "route");
        c.Set("path", path);
        c.Set("reply", std::move(reply));
        Command(std::move(c));
    }
    // The replies keep their order; an empty list is sent as an empty array.
    void Queue(const std::string& path, std::vector<JsonNode> replies) {
        JsonNode c = JsonNode::Object();
        c.Set("cmd", "queue");
        c.Set("path", path);
        JsonNode list = JsonNode::Array();
        for (auto& r : replies) list.Add(std::move(r));
        c.Set("replies", std::move(list));
        Command(std::move(c));
    }
    // Sends each text as one chunk to every open event stream.
    void Event(std::vector<std::string> chunks) {
        JsonNode c = JsonNode::Object();
        c.Set("cmd", "event");
        JsonNode list = JsonNode::Array();
        for (auto& t : chunks) list.Add(std::move(t));
        c.Set("chunks", std::move(list));
        Command(std::move(c));
    }
    void EndEvents() { Command(Cmd("end_events")); }
    // Lets the replies held under `name` (a reply's "hold") go.
    void Release(const std::string& name) {
        JsonNode c = Cmd("release");
        c.Set("name", name);
        Command(std::move(c));
    }
    // How many replies have been held under `name` so far.
    size_t Held(const std::string& name) const {
        std::lock_guard lock(mutex_);
        // Names are never removed from held_, so Release does not lower this count.
        return static_cast<size_t>(std::count(held_.begin(), held_.end(), name));
    }
    void DropEvents() { Command(Cmd("drop_events")); }

    // Every request the node has received so far. A round trip to the node
    // first: its report of a request comes before its answer, so whatever the
    // client has seen answered is in the list.
    std::vector<NodeRequest> Requests() {
        Command(Cmd("sync"));
        // Locked only after the sync, since Command takes the same non-recursive mutex. The caller
        // gets a copy and can walk it while the reader appends.
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<NodeRequest> RequestsTo(const std::string& path) {
        std::vector<NodeRequest> out;
        // Compares without the query, so "/x?y=1" counts for "/x".
        for (auto& r : Requests())
            if (r.Path() == path) out.push_back(r);
        return out;
    }
    size_t CountTo(const std::string& path) { return RequestsTo(path).size(); }
    // Counts only go up, so the open streams are opened minus closed. Unlike Requests, this makes
    // no round trip and may lag behind the node.
    int64_t EventsOpened() const { return opened_.load(); }
    int64_t EventsClosed() const { return closed_.load(); }

    // Waits until `done` holds (re-checked on every line from the node and
    // at least every 20 ms); false after `timeout`, a hang guard.
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        auto until = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        for (;;) {
            // The predicate runs unlocked because it may take the mutex itself, as Held and
            // Requests do.
            lock.unlock();
            bool ok = done();
            lock.lock();
            if (ok) return true;
            // Checked after the predicate, so even a zero timeout tests it once.
            if (std::chrono::steady_clock::now() >= until) return false;
            // A notification that arrives while the predicate runs is missed; the 20 ms limit
            // bounds that delay.
            changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
    }

private:
    static JsonNode Cmd(const char* name) {
        JsonNode c = JsonNode::Object();
        c.Set("cmd", name);
        return c;
    }

    void Read(int fd) {
        // Holds the unfinished line between reads, since one read may end mid-line or bring
        // several lines.
        std::string buffer;
        char chunk[65536];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            size_t eol;
            while ((eol = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, eol);
                buffer.erase(0, eol + 1);
                Handle(line);
            }
        }
        ::close(fd);
    }

    void Handle(const std::string& line) {
        auto doc = host::JsonDocument::Parse(line);
        auto root = doc.Root();
        const std::string type = root.GetProperty("type").GetStringValue();
        // Taken after parsing, so tests are not held up by it. Unknown types change nothing but
        // still wake the waiters.
        std::lock_guard lock(mutex_);
        if (type == "listening") {
            port_ = root.GetProperty("port").GetInt32();
        } else if (type == "ack") {
            acked_ = root.GetProperty("seq").GetInt64();
        } else if (type == "events_open") {
            ++opened_;
        } else if (type == "held") {
            held_.push_back(root.GetProperty("name").GetStringValue());
        } else if (type == "events_closed") {
            ++closed_;
        } else if (type == "request") {
            NodeRequest r;
            r.N = root.GetProperty("n").GetInt64();
            r.Method = root.GetProperty("method").GetStringValue();
            r.Target = root.GetProperty("target").GetStringValue();
            r.Body = root.GetProperty("body").GetStringValue();
            r.Raw = Base64Decode(root.GetProperty("raw").GetStringValue());
            // Each header is a two-element array, name then value.
            for (auto& h : root.GetProperty("headers").EnumerateArray())
                r.Headers.emplace_back(h[0].GetStringValue(), h[1].GetStringValue());
            requests_.push_back(std::move(r));
        }
        changed_.notify_all();
    }

    pid_t pid_ = 0;
    int stdin_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Read by wait predicates, which run without the mutex.
    std::atomic<int> port_{0};
    std::atomic<int64_t> acked_{0}, opened_{0}, closed_{0};
    // Guarded by mutex_, like the two lists below; the number of the last command issued.
    int64_t sent_ = 0;
    std::vector<NodeRequest> requests_;
    std::vector<std::string> held_;
};

}  // namespace quorvane::net::testing
