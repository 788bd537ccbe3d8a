#include "tools/replay.h"

#include <charconv>
#include <utility>
#include <ctime>
#include <ostream>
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

bool IsBlank(std::string_view line) { return TrimCommand(line).empty(); }

}  // namespace

int Run(std::string_view script, const std::string& logPath, std::ostream& out,
        std::ostream& err) {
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
                err << "veltora-replay: line " << i + 1
                    << ": 'log on' needs --log FILE\n";
                return 2;
            }
        }
    }

    ManualClock clock(ReplayStartWallMs());
    ByteQueueLink link;
    PacketIntake intake(clock, PacketLog(logPath));
    intake.dbBuildRS();
    bool logging = false;

    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view raw = lines[i];
        if (IsBlank(raw) || raw[0] == '#') continue;
        auto fail = [&](std::string_view why) {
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
                out << "failure " << Escape(*tick.logFailure) << "\n";
                logging = false;  // as the window unchecks its log box
            }
            if (tick.status) out << "data " << Escape(*tick.status) << "\n";
        } else if (cmd == "tags") {
            if (const auto text = intake.CheckTags()) out << "tags " << Escape(*text) << "\n";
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
    out.flush();
    return 0;
}

}  // namespace veltora::replay
