/*
 * Runs the current test binary again as a child process under a changed environment and returns
 * its exit status and printed text. The parent side is RunChild, which passes a role in
 * QUORVANE_GPU_CHILD; the child side is RegisterChildTest, which adds a test only if IsChild finds
 * that same role. The role and the gtest filter must therefore both match, or the child has no
 * such test to run.
 */
#include "tests/gpu/support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace quorvane::gputest {
namespace {

// With this set, the constructor in use_full_variant.cpp returns at once, so the child keeps the
// library path chosen here instead of switching to the full variant.
constexpr const char* kReady = "QUORVANE_FAKEHIP_READY";

}  // namespace

std::string VariantDirectory(const std::string& variant) { return std::string(FAKEHIP_ROOT) + "/" + variant; }

ChildResult RunChild(const std::string& test, const std::string& libraryPath, const std::string& role,
                     const std::vector<std::pair<std::string, std::string>>& environment) {
    TempDir home;
    std::vector<std::pair<std::string, std::string>> overrides = {
        {"LD_LIBRARY_PATH", libraryPath}, {kReady, "1"},         {"QUORVANE_GPU_CHILD", role},
        {"HOME", home.Path()},           {"XDG_STATE_HOME", home.Path() + "/state"}};
    overrides.insert(overrides.end(), environment.begin(), environment.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (auto& [k, v] : overrides) replaced |= k == key;
        // Inherited entries whose key is overridden are dropped, so no stale value competes with
        // the new one.
        if (!replaced) env.push_back(entry);
    }
    for (auto& [k, v] : overrides) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only once env is complete, since a later push_back could move the
    // strings.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string exe = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=" + test;
    std::vector<char*> argv{exe.data(), filter.data(), nullptr};

    int pipefd[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the dup2 copies on stdout
    // and stderr do not inherit the flag.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    ChildResult result;
    if (rc != 0) {
        ::close(pipefd[0]);
        result.Output = "posix_spawn failed: " + std::string(std::strerror(rc));
        return result;
    }
    char buffer[4096];
    // Output is drained to end of file before waitpid, because a child blocked on a full pipe
    // would never exit.
    for (;;) {
        ssize_t n = ::read(pipefd[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.Output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool IsChild(const std::string& role) {
    const char* value = std::getenv("QUORVANE_GPU_CHILD");
    return value && role == value;
}

namespace {
class ChildTest : public ::testing::Test {
public:
    explicit ChildTest(void (*body)()) : body_(body) {}
    void TestBody() override { body_(); }

private:
    void (*body_)();
};
}  // namespace

bool RegisterChildTest(const char* suite, const char* name, const char* role, const char* file, int line,
                       void (*body)()) {
    if (!IsChild(role)) return false;
    ::testing::RegisterTest(suite, name, nullptr, nullptr, file, line,
                            [body]() -> ::testing::Test* { return new ChildTest(body); });
    return true;
}

}  // namespace quorvane::gputest
