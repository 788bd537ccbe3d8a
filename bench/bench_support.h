#pragma once
// Shared by the benchmarks: the hostile byte streams and the process's peak memory.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "tools/drive/process_status.h"

namespace veltora::bench {

// One receive tick's worth of bytes at the reader's line rate (100 ms at 115200 baud).
inline constexpr std::size_t kTickBytes = 1152;

// Streams a reader must not be able to grow the monitor's memory with.
enum class Hostile : std::uint8_t {
    NoMarker,     // 'x' forever: never a marker, so only a marker's first bytes are worth keeping
    CrLf,         // a reader that ends its lines CR LF: one report that never ends and is
                  // soon too long to split into four fields
    FiveFields,   // every report has five fields: each is complete and dropped
    Alternating,  // a five-field report, then a good one, and so on
};

inline constexpr std::string_view kCrLfLine = "RX: 1,2,3,4\r\n";

// The stream is this text repeated.
inline constexpr std::string_view HostilePeriod(Hostile kind) {
    switch (kind) {
        case Hostile::NoMarker:
            return "x";
        case Hostile::CrLf:
            return kCrLfLine;
        case Hostile::FiveFields:
            return "RX: 1,2,3,4,5\n\r";
        case Hostile::Alternating:
            return "RX: 1,2,3,4,5\n\rRX: 7,100,3,0\n\r";
    }
    return "x";
}

// Bytes [offset, offset + n) of the `kind` stream.
inline std::string HostileBytes(Hostile kind, std::uint64_t offset, std::size_t n) {
    const std::string_view period = HostilePeriod(kind);
    if (period.size() == 1) return std::string(n, period[0]);
    std::string out;
    out.reserve(n + period.size());
    const auto skip = static_cast<std::size_t>(offset % period.size());
    out.append(period.substr(skip));
    while (out.size() < n) out.append(period);
    out.resize(n);
    return out;
}

// A figure in kB from /proc/self/status (such as "VmHWM"), in bytes; 0 when it cannot be
// read.
inline std::uint64_t StatusBytes(std::string_view field) {
    const std::int64_t kib = StatusKiB(field);
    return kib < 0 ? 0 : static_cast<std::uint64_t>(kib) * 1024;
}

// The process's peak resident set so far (VmHWM), in bytes; 0 when it cannot be read.
inline std::uint64_t PeakResidentBytes() {
    return StatusBytes("VmHWM");
}

// The process's resident set now (VmRSS), in bytes; 0 when it cannot be read.
inline std::uint64_t ResidentBytes() {
    return StatusBytes("VmRSS");
}

}  // namespace veltora::bench
