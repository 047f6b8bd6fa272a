// The quorvane executable.
#include <string>
#include <vector>

#include "base/console.hpp"
#include "host/cpu_check.hpp"
#include "host/program.hpp"

int main(int argc, char** argv) {
    // Before anything else: the processor must reach x86-64-v4.
    quorvane::host::RequireProcessor();
    quorvane::Console::IgnoreSigpipe();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return quorvane::host::Program::Main(args);
}
