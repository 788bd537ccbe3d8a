/*
 * Turns one scenario into two texts of one line per item and compares them as strings. ModelTrace
 * works on the whole text, while ReaderTrace drives a ScenarioReader until it reports an error or
 * the end. Both must spell an item alike, line number included, since any difference in wording
 * counts as a mismatch. CheckScenario builds the model's trace once, holds it against the reader's
 * at each block size, and has FirstDifference cut the report around the first byte that differs.
 */
#include "fuzz/scenario_check.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "capture/scenario_reader.h"
#include "capture/scenario_text.h"

namespace veltora::fuzz {
namespace {

using scenario::ScenarioReader;
using Kind = ScenarioReader::Kind;

// Carriage return counts as blank, so a command line ending in CRLF reads like one ending in LF.
bool IsBlank(char c) {
    return c == '\r' || c == ' ' || c == '\t';
}

std::string_view TrimEnd(std::string_view line) {
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    return line;
}

// SECONDS as the format gives them, in 128 bits so that no text can overflow; -1 when the
// text is not digits with at most three decimals (or has more than twelve digits before
// the point, which ParseWaitMs refuses as well).
__int128 ModelWaitMs(std::string_view text) {
    // "12.5" gives "12" and "5". A second point lands in frac and fails the digit test there.
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view frac = point == std::string_view::npos ? "" : text.substr(point + 1);
    if (whole.empty() || whole.size() > 12) return -1;
    // A point needs digits after it: "5." is refused, "5" passes.
    if (point != std::string_view::npos && (frac.empty() || frac.size() > 3)) return -1;
    __int128 ms = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') return -1;
        ms = ms * 10 + (c - '0');
    }
    ms *= 1000;
    // The decimals are worth 100, 10 and 1 ms in turn: "1.25" gives 1000 + 200 + 50 = 1250.
    __int128 scale = 100;
    for (char c : frac) {
        if (c < '0' || c > '9') return -1;
        ms += (c - '0') * scale;
        scale /= 10;
    }
    return ms;
}

// The model: the whole text cut at every LF, each line judged whole.
std::string ModelTrace(std::string_view text, const std::string& name) {
    std::string trace;
    __int128 elapsed = 0;
    std::uint64_t lineNo = 0;
    const auto fail = [&](const std::string& why) {
        return trace + "error " + name + ": line " + std::to_string(lineNo) + ": " + why + "\n";
    };
    for (std::size_t begin = 0; begin < text.size();) {
        // A last line without LF runs to the end of the text. After a final LF no further empty
        // line is counted.
        const std::size_t lf = std::min(text.find('\n', begin), text.size());
        std::string_view line = text.substr(begin, lf - begin);
        begin = lf + 1;
        ++lineNo;
        const std::string at = "@" + std::to_string(lineNo) + "\n";
        // Tested before the cut and the trim below, so rx text keeps its trailing blanks and may
        // be of any length.
        if (line.starts_with("rx ")) {
            const auto bytes = scenario::Unescape(line.substr(3));
            if (!bytes) return fail("bad escape in rx text");
            trace += "rx " + scenario::Escape(*bytes) + at;
            continue;
        }
        // Blanks beyond the kept bytes do no harm, but other text there is lost, so the kept part
        // alone must not pass as a command.
        bool overlong = false;
        if (line.size() > scenario::kKeptLineBytes) {
            overlong = std::any_of(line.begin() + scenario::kKeptLineBytes, line.end(),
                                   [](char c) { return !IsBlank(c); });
            line = line.substr(0, scenario::kKeptLineBytes);
        }
        const std::string_view cmd = TrimEnd(line);
        // A line that is blank up to the cut but has text after it is not empty; it goes on to
        // fail as an unknown command.
        if (cmd.empty() && !overlong) continue;
        // An overlong comment is cut without an error. The '#' must come first: an indented one is
        // an unknown command.
        if (line[0] == '#') {
            trace += "comment " + scenario::Escape(cmd) + at;
            continue;
        }
        static constexpr std::pair<std::string_view, Kind> kCommands[] = {{"buffer", Kind::Buffer},
                                                                          {"tags", Kind::Tags},
                                                                          {"log on", Kind::LogOn},
                                                                          {"log off", Kind::LogOff},
                                                                          {"rows", Kind::Rows}};
        const auto* command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                           [&](const auto& c) { return c.first == cmd; });
        if (!overlong && command != std::end(kCommands)) {
            // The same number that ReaderTrace's default case writes for this kind.
            trace += std::to_string(static_cast<int>(command->second)) + at;
            continue;
        }
        if (cmd.starts_with("wait ")) {
            // Digits past the cut are unseen, so an overlong wait is refused rather than read as a
            // shorter number.
            const __int128 ms = overlong ? -1 : ModelWaitMs(cmd.substr(5));
            if (ms < 0) return fail("wait needs non-negative seconds with at most three decimals");
            if (ms > scenario::kMaxWaitMs) return fail("wait is longer than a year (31536000 s)");
            elapsed += ms;
            // Exactly a year in total still passes.
            if (elapsed > scenario::kMaxWaitMs) {
                return fail("the waits add up to more than a year (31536000 s)");
            }
            trace += "wait " + std::to_string(static_cast<std::int64_t>(ms)) + at;
            continue;
        }
        return fail("unknown command: " + scenario::Escape(cmd) + (overlong ? "..." : ""));
    }
    // The sum is at most kMaxWaitMs here, so narrowing it for std::to_string loses nothing.
    return trace + "end " + std::to_string(static_cast<std::int64_t>(elapsed)) + "\n";
}

// Where two traces first differ, with some of each.
std::string FirstDifference(const std::string& model, const std::string& read) {
    // Given both ends, mismatch stops at the shorter trace, so one may be the beginning of the
    // other.
    const auto [m, r] = std::mismatch(model.begin(), model.end(), read.begin(), read.end());
    const auto at = static_cast<std::size_t>(m - model.begin());
    // from never exceeds at, which lies within both strings, so neither substr can throw. A
    // difference at 1000 shows characters 800 to 1199.
    const std::size_t from = at > 200 ? at - 200 : 0;
    return "model: ..." + scenario::Escape(model.substr(from, 400)) + "\nreader: ..." +
           scenario::Escape(read.substr(from, 400)) + "\n";
}

}  // namespace

// What the reader hands over, in the model's words; "elapsed" when the waits so far ever
// pass the year.
std::string ReaderTrace(const scenario::ScenarioSource& source, std::size_t block) {
    scenario::ScenarioReader reader(source, 0, -1, block);
    std::string trace;
    std::string rx;
    for (;;) {
        const scenario::ScenarioReader::Item item = reader.Next();
        // The model writes no "elapsed" line, so returning one always shows up as a mismatch.
        if (reader.ElapsedMs() < 0 || reader.ElapsedMs() > scenario::kMaxWaitMs) {
            return trace + "elapsed " + std::to_string(reader.ElapsedMs()) + "\n";
        }
        const std::string at = "@" + std::to_string(reader.LineNumber()) + "\n";
        switch (item.kind) {
            case Kind::Rx:
                rx += item.text;
                // Escaped only once the line is whole, so that where the pieces were split leaves
                // no mark in the trace.
                if (item.lineEnds) trace += "rx " + scenario::Escape(std::exchange(rx, {})) + at;
                break;
            case Kind::Wait:
                trace += "wait " + std::to_string(item.waitMs) + at;
                break;
            case Kind::Comment:
                trace += "comment " + scenario::Escape(item.text) + at;
                break;
            case Kind::Error:
                // Pieces of an unfinished rx line are dropped, as the model writes no rx entry for
                // a line that fails.
                return trace + "error " + reader.Message() + "\n";
            case Kind::End:
                return trace + "end " + std::to_string(reader.ElapsedMs()) + "\n";
            default:
                trace += std::to_string(static_cast<int>(item.kind)) + at;
        }
    }
}

std::optional<std::string> CheckScenario(const std::uint8_t* data, std::size_t size) {
    try {
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        const auto source = scenario::ScenarioSource::Memory(text, "fuzz.scn");
        const std::string model = ModelTrace(text, "fuzz.scn");
        // The small sizes make even short lines straddle block borders.
        for (std::size_t block : {16UL, 61UL, 4096UL, ScenarioReader::kBlockBytes}) {
            const std::string read = ReaderTrace(source, block);
            if (read != model) {
                return "blocks of " + std::to_string(block) + " bytes\n" +
                       FirstDifference(model, read) +
                       "scenario: " + scenario::Escape(text.substr(0, 2000)) + "\n";
            }
        }
    } catch (const std::exception& e) {
        // An exception from either side is reported like a difference.
        return std::string("threw ") + e.what() + "\n";
    }
    return std::nullopt;
}

}  // namespace veltora::fuzz
