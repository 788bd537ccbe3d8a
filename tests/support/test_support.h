#pragma once
// Seams for driving the core by hand: the shared link and clock, under the names the tests
// use; and reading back what a run left on disk.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tools/drive/byte_queue_link.h"
#include "tools/drive/manual_clock.h"

namespace veltora::testing {

// 2026-01-01 12:00:00 UTC: far from any midnight in every time zone that matters here.
inline constexpr std::int64_t kWallStartMs = 1767268800000;

class FakeClock final : public ManualClock {
public:
    FakeClock() : ManualClock(kWallStartMs) {}
    static constexpr std::int64_t kWallStartMs = testing::kWallStartMs;
};

using FakeLink = ByteQueueLink;

// The whole file; empty when it cannot be read.
inline std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The text's lines, without their LF.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The payload of each line of a packet log, in order: what follows the TAB, without the
// CR LF.
inline std::vector<std::string> LogPayloads(const std::filesystem::path& log) {
    std::vector<std::string> payloads;
    for (std::string line : Lines(Slurp(log))) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        payloads.push_back(line.substr(line.find('\t') + 1));
    }
    return payloads;
}

// The lines joined again, each ended by LF.
inline std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

}  // namespace veltora::testing
