#include "tools/replay.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <ostream>
#include <utility>
#include <vector>

#include "capture/scenario_text.h"
#include "intake/packet_intake.h"
#include "tools/drive/byte_queue_link.h"
#include "tools/drive/manual_clock.h"

namespace veltora::replay {
namespace {

// The replay clock starts at 2026-01-01 00:00:00.000 local time and moves only on `wait`.
std::int64_t ReplayStartWallMs() {
    std::tm start{};
    start.tm_year = 2026 - 1900;
    start.tm_mon = 0;
    start.tm_mday = 1;
    start.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&start)) * 1000;
}

std::string_view TrimCommand(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    return line;
}

bool IsBlank(std::string_view line) {
    return TrimCommand(line).empty();
}

// One event line: its name (with the space after it) and the escaped text.
void Event(std::string& out, std::string_view name, std::string_view text) {
    out += name;
    scenario::AppendEscaped(out, text);
    out += '\n';
}

}  // namespace

std::optional<std::string> ReadScript(std::FILE* in) {
    std::string script;
    // A regular file is read in one block of its size (one more byte finds the end); a
    // pipe in pieces that double.
    struct stat st {};
    if (::fstat(::fileno(in), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        script.resize(static_cast<std::size_t>(st.st_size) + 1);
    }
    std::size_t size = 0;
    for (;;) {
        if (size == script.size()) script.resize(std::max<std::size_t>(2 * size, 64 * 1024));
        const std::size_t want = script.size() - size;
        const std::size_t n = std::fread(script.data() + size, 1, want, in);
        size += n;
        if (n < want) break;  // the end, or an error
    }
    if (std::ferror(in) != 0) return std::nullopt;
    script.resize(size);
    return script;
}

int Run(std::string_view script, const std::string& logPath, std::ostream& out, std::ostream& err) {
    std::vector<std::string_view> lines;
    for (std::size_t begin = 0; begin < script.size();) {
        const auto lf = script.find('\n', begin);
        const auto end = lf == std::string_view::npos ? script.size() : lf;
        lines.push_back(script.substr(begin, end - begin));
        begin = end + 1;
    }
    if (logPath.empty()) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!lines[i].empty() && lines[i][0] != '#' && TrimCommand(lines[i]) == "log on") {
                err << "veltora-replay: line " << i + 1 << ": 'log on' needs --log FILE\n";
                return 2;
            }
        }
    }

    ManualClock clock(ReplayStartWallMs());
    ByteQueueLink link;
    PacketIntake intake(clock, PacketLog(logPath));
    intake.dbBuildRS();
    bool logging = false;
    // Events are gathered and written in large blocks; an error message goes out only
    // after the events before it.
    std::string events;
    const auto flush = [&] {
        out.write(events.data(), static_cast<std::streamsize>(events.size()));
        events.clear();
    };

    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (events.size() >= (1 << 20)) flush();
        const std::string_view raw = lines[i];
        if (IsBlank(raw) || raw[0] == '#') continue;
        auto fail = [&](std::string_view why) {
            flush();
            out.flush();
            err << "veltora-replay: line " << i + 1 << ": " << why << "\n";
            return 2;
        };
        if (raw.substr(0, 3) == "rx ") {
            const auto bytes = Unescape(raw.substr(3));
            if (!bytes) return fail("bad escape in rx text");
            link.Receive(*bytes);
            continue;
        }
        const std::string_view cmd = TrimCommand(raw);
        if (cmd == "buffer") {
            const PacketIntake::Tick tick = intake.CheckBuffer(link, logging);
            // The status text is the tick's last word: after its failures.
            if (tick.logFailure) {
                Event(events, "failure ", *tick.logFailure);
                logging = false;  // as the window unchecks its log box
            }
            if (tick.status) Event(events, "data ", *tick.status);
        } else if (cmd == "tags") {
            if (const auto summary = intake.CheckTags()) Event(events, "tags ", summary->text);
        } else if (cmd == "log on") {
            logging = true;
        } else if (cmd == "log off") {
            logging = false;
        } else if (cmd.substr(0, 5) == "wait ") {
            const auto ms = scenario::ParseWaitMs(cmd.substr(5));
            if (!ms) return fail("wait needs non-negative seconds with at most three decimals");
            clock.Advance(*ms);
        } else if (cmd == "rows") {
            const std::int64_t now = HeldToSecond(clock.Now().monotonicMs);
            // Rare and short: written through a stream, after the events before it.
            flush();
            const TagTable& table = intake.rsTags();
            for (const TagRecord& row : table.Rows()) {
                out << "row " << row.TagID << ' ' << row.Frame << ' ' << row.MaxStrength << ' '
                    << row.Flags << ' ' << (now - row.LastSeen) << ' '
                    << Escape(table.StrengthText(row)) << "\n";
            }
            out << "rows " << intake.rsTags().RecordCount() << "\n";
        } else {
            return fail("unknown command: " + Escape(cmd));
        }
    }
    flush();
    out.flush();
    return 0;
}

}  // namespace veltora::replay
