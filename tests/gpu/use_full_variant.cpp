// Linked into every test program that talks to the stand-in runtime: unless
// the process was started for another variant, it loads the full stand-in.
// The dynamic loader reads LD_LIBRARY_PATH only at start, so the program sets
// it and starts itself again before main.
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

__attribute__((constructor)) void UseFullVariant(int, char** argv, char**) {
    if (std::getenv("QUORVANE_FAKEHIP_READY")) return;
    ::setenv("LD_LIBRARY_PATH", (std::string(FAKEHIP_ROOT) + "/full").c_str(), 1);
    ::setenv("QUORVANE_FAKEHIP_READY", "1", 1);
    ::execv("/proc/self/exe", argv);
    std::abort();  // exec failed: the tests could not reach the stand-in
}

}  // namespace
