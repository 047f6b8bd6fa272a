// Child process for the topology tests: each run has a fresh process-wide topology.
//   topology_probe pin            prints the usable processors, then the processor
//                                 each of lanes 0, 1, 2 runs on after pinning
//   topology_probe badroot ROOT   uses the topology twice with the system root at
//                                 ROOT the first time and "/" the second time
#include <cstdio>
#include <sched.h>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "pow/topology.hpp"

using namespace quorvane;
using namespace quorvane::pow;

static int Pin() {
    std::string line = "cpus";
    for (const auto& cpu : CpuTopology::Cpus()) line += " " + std::to_string(cpu.Number);
    std::printf("%s\n", line.c_str());
    for (int lane = 0; lane < 3; ++lane) {
        int cpu = -1;
        std::thread([&] {
            CpuTopology::Pin(lane);
            cpu = sched_getcpu();
        }).join();
        std::printf("lane %d %d\n", lane, cpu);
    }
    return 0;
}

static int BadRoot(const char* root) {
    SystemRoot::Set(root);
    for (const char* use : {"first", "second"}) {
        try {
            std::printf("%s %d\n", use, CpuTopology::PhysicalCores());
        } catch (const TypeInitializationException& e) {
            std::printf("%s %s inner %s message %s\n", use, e.kind(), KindName(e.inner()).c_str(), e.what());
        } catch (const std::exception& e) {
            std::printf("%s %s\n", use, KindName(e).c_str());
        }
        SystemRoot::Set("/");  // a good root no longer helps: the failure is remembered
    }
    return 0;
}

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pin") return Pin();
    if (mode == "badroot" && argc > 2) return BadRoot(argv[2]);
    std::fprintf(stderr, "usage: topology_probe pin | badroot ROOT\n");
    return 2;
}
