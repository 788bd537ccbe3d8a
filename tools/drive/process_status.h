#pragma once
// The running process's own figures from /proc/self/status, for the benchmarks and the
// soak and flood drivers.

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace veltora {

// A figure in kB of /proc/self/status, named without its colon ("VmRSS", "VmHWM"); -1
// when it cannot be read.
inline std::int64_t StatusKiB(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
            line[field.size()] == ':') {
            try {
                return std::stoll(line.substr(field.size() + 1));
            } catch (...) {
                return -1;
            }
        }
    }
    return -1;
}

}  // namespace veltora
