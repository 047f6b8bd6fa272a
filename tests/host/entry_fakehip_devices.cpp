// Preloaded into a quorvane child process that runs on the stand-in HIP
// runtime: adds the devices named in QUORVANE_TEST_FAKEHIP_DEVICES before main
// runs. Format: entries "name|gcnArchName|free bytes|total bytes|integrated(0/1)"
// joined by ";".
#include <cstdlib>
#include <string>

#include "tests/fakehip/fakehip.hpp"

namespace {

std::string Field(std::string& rest, char separator) {
    auto at = rest.find(separator);
    std::string field = rest.substr(0, at);
    rest = at == std::string::npos ? std::string() : rest.substr(at + 1);
    return field;
}

__attribute__((constructor)) void AddConfiguredDevices() {
    const char* config = std::getenv("QUORVANE_TEST_FAKEHIP_DEVICES");
    if (!config) return;
    std::string entries = config;
    while (!entries.empty()) {
        std::string entry = Field(entries, ';');
        quorvane::fakehip::DeviceConfig d;
        d.Name = Field(entry, '|');
        d.Architecture = Field(entry, '|');
        d.FreeMemory = std::stoull(Field(entry, '|'));
        d.TotalMemory = std::stoull(Field(entry, '|'));
        d.Integrated = Field(entry, '|') == "1";
        quorvane::fakehip::AddDevice(d);
    }
}

}  // namespace
