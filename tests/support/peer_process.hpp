// Scripted peers for the network tests: a Python program from tests/peers run
// as a child process on a loopback port of its choosing, and the throw-away
// certificate authority of tests/peers/test_ca.py.
//
// A peer prints "PORT <n>" as its first stdout line and then one line per
// event; PeerProcess collects the lines on a thread of its own so tests can
// wait for the event they assert. The peer's stdin is a pipe that the test
// holds open: a peer ends itself when it reads the end of its stdin, so no peer
// outlives a test process that crashed or was killed. Link quorvane_test_peers
// for the peers' directory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.hpp"

extern char** environ;

namespace quorvane::testing {

#ifndef QUORVANE_PEERS_DIR
#error "link quorvane_test_peers for QUORVANE_PEERS_DIR"
#endif

inline std::string PeerScript(const std::string& name) { return std::string(QUORVANE_PEERS_DIR) + "/" + name; }

class PeerProcess {
public:
    // Runs `python3 tests/peers/<script> args...` and waits up to 60 s for its port.
    PeerProcess(const std::string& script, std::vector<std::string> args) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> argv{"python3", "-u", PeerScript(script)};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        stdin_ = in[1];
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start python3 for " + script);
        }
        fd_ = out[0];
        reader_ = std::thread([this] { ReadLines(); });
        std::string first;
        if (!WaitFor([&](const std::vector<std::string>& lines) {
                if (lines.empty()) return false;
                first = lines[0];
                return true;
            }) ||
            first.rfind("PORT ", 0) != 0) {
            Stop();
            throw std::runtime_error(script + " did not report its port: " + first);
        }
        port_ = std::stoi(first.substr(5));
    }
    ~PeerProcess() { Stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int Port() const { return port_; }

    // Every line printed so far, the port line first.
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Waits until `done` holds for the lines printed so far (the port line
    // first); false when `timeout` passed first or the peer ended without it.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(lines_) || ended_; }) && done(lines_);
    }
    // Waits for the first line after the port line that contains every one of `parts`.
    bool WaitForLine(const std::vector<std::string>& parts, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        return WaitFor([&](const std::vector<std::string>& lines) { return CountLines(lines, parts) > 0; }, timeout);
    }
    // Lines after the port line that contain every one of `parts`.
    static size_t CountLines(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
        size_t n = 0;
        for (size_t i = 1; i < lines.size(); ++i) {
            bool all = true;
            for (const auto& p : parts) all = all && lines[i].find(p) != std::string::npos;
            n += all;
        }
        return n;
    }

    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    void ReadLines() {
        std::string partial;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            partial.append(buffer, static_cast<size_t>(n));
            size_t lf;
            while ((lf = partial.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.push_back(partial.substr(0, lf));
                partial.erase(0, lf + 1);
                changed_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    int stdin_ = -1;
    int port_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// A test CA and server certificates in a temporary directory (see tests/peers/test_ca.py):
// "localhost" (DNS:localhost, 127.0.0.1, ::1), "expired", "wrongname", "selfsigned".
// `names` are DNS names that localhost, expired and selfsigned also carry.
class TestCa {
public:
    explicit TestCa(const std::vector<std::string>& names = {}) {
        std::string command = "python3 '" + PeerScript("test_ca.py") + "' '" + dir_.Path() + "'";
        for (const std::string& name : names) command += " '" + name + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("test_ca.py failed");
    }
    std::string Ca() const { return dir_ / "ca.pem"; }
    std::string Cert(const std::string& name) const { return dir_ / (name + ".pem"); }
    std::string Key(const std::string& name) const { return dir_ / (name + ".key"); }

private:
    TempDir dir_;
};

}  // namespace quorvane::testing
