#pragma once
// Reading back what a session left on disk: a capture, a packet log.

#include <QString>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace veltora::testing {

// The whole file; empty when it cannot be read.
inline std::string Slurp(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The text's lines, without their LF.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The payload of each line of a packet log: what follows the TAB, without the CR LF.
inline std::vector<std::string> LogPayloads(const QString& log) {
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
