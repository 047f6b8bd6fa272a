// Runs the quorvane executable as a child process with HOME and XDG_STATE_HOME
// in a fresh temporary directory, captures stdout and stderr, and can send it
// signals on a schedule.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/processor.hpp"
#include "tests/support/test_support.hpp"

// POSIX leaves the declaration of environ to the program. RunProcess reads it to copy the test's
// own environment for the child.
extern char** environ;

namespace quorvane::testing {

// At most one field tells how the child ended: ExitCode stays -1 after a signal, and TermSignal
// stays 0 after a normal exit. A result with both at their defaults is what RunProcess returns
// when it cannot create its pipes.
struct ProcessResult {
    int ExitCode = -1;     // -1 when ended by a signal
    int TermSignal = 0;
    std::string Out;
    std::string Err;
    std::vector<std::string> OutLines() const { return Split(Out); }
    std::vector<std::string> ErrLines() const { return Split(Err); }
    // A newline ends a line rather than separating two, so "a\nb" and "a\nb\n" both give {a, b}. A
    // lone "\n" gives one empty line and empty text gives none.
    static std::vector<std::string> Split(const std::string& text) {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') {
                lines.push_back(text.substr(start, i - start));
                start = i + 1;
            }
        if (start < text.size()) lines.push_back(text.substr(start));
        return lines;
    }
};

// A signal sent once stdout contains `afterOut` (empty: at once) and then
// `delay` has passed.
struct ScheduledSignal {
    int Signal = SIGINT;
    std::string AfterOut;
    std::chrono::milliseconds Delay{0};
};

// The child's HOME: a scratch directory removed after the test.
using TempHome = TempDir;

inline std::string BuildDir() {
    const char* dir = std::getenv("QUORVANE_BUILD_DIR");
    return dir ? dir : ".";
}

inline std::string QuorvanePath() { return BuildDir() + "/app/quorvane"; }

// For a run that never reaches the AVX-512 fill (arguments, printing, the cancel
// keys before a lane starts hashing): the executable itself on x86-64-v4, and
// below it the test copy without the start-up processor check, which would
// otherwise end every run there.
inline std::string QuorvaneNoFillPath() {
    return RunsX86_64V4() ? QuorvanePath() : BuildDir() + "/tests/host/quorvane_unchecked";
}

// Both pipes are drained in one loop while the child runs, since a child that fills an unread pipe
// would block for good. The call returns once both streams have ended and the child is reaped, or
// after the timeout has killed it.
inline ProcessResult RunProcess(const std::string& exe, const std::vector<std::string>& args, const std::string& home,
                                const std::map<std::string, std::string>& extraEnv = {},
                                std::vector<ScheduledSignal> signals = {},
                                std::chrono::seconds timeout = std::chrono::seconds(120)) {
    // Later assignments replace earlier ones, so extraEnv wins over the two home variables, and
    // those win over the inherited values.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["HOME"] = home;
    env["XDG_STATE_HOME"] = home + "/state";
    for (const auto& [k, v] : extraEnv) env[k] = v;
    // These strings own the text that envp points to in the child, so they must stay alive until
    // execve.
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);

    int out[2], err[2];
    // The child's original pipe ends close at execve, while the copies dup2 puts on 1 and 2 do not
    // inherit the close-on-exec flag and stay open.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::chdir(home.c_str());
        // The child starts with the test's signal mask cleared.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ProcessResult result;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::time_point> due(signals.size());
    std::vector<bool> armed(signals.size(), false), sent(signals.size(), false);
    // The parent has closed its write ends by now. Otherwise read would never report end of file
    // and the loop would run until the timeout.
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < signals.size(); ++i) {
            // The search covers all output so far, so a marker split over two reads is still
            // found. The delay counts from the pass that sees the marker, not from the moment the
            // child wrote it.
            if (!armed[i] && (signals[i].AfterOut.empty() || result.Out.find(signals[i].AfterOut) != std::string::npos)) {
                armed[i] = true;
                due[i] = now + signals[i].Delay;
            }
            if (armed[i] && !sent[i] && now >= due[i]) {
                ::kill(pid, signals[i].Signal);
                sent[i] = true;
            }
        }
        if (now - start > timeout) {
            ::kill(pid, SIGKILL);
            break;
        }
        // poll skips a negative descriptor and leaves its revents at 0, which retires a finished
        // stream. The 10 ms limit wakes the loop for due signals and the timeout even when the
        // child is silent.
        pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        ::poll(fds, 2, 10);
        char buf[4096];
        for (int k = 0; k < 2; ++k) {
            // A hang-up can arrive with data still in the pipe, so it leads to a read as well.
            // Only a read that returns nothing closes the stream.
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) (k == 0 ? result.Out : result.Err).append(buf, static_cast<size_t>(n));
            else (k == 0 ? outOpen : errOpen) = false;
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.TermSignal = WTERMSIG(status);
    return result;
}

}  // namespace quorvane::testing
