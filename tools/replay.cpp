#include "tools/replay.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <ostream>
#include <utility>
#include <vector>

#include "capture/scenario_text.h"
#include "history/history_feed.h"
#include "intake/packet_intake.h"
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

// One event line: its name (with the space after it) and the escaped text.
void Event(std::string& out, std::string_view name, std::string_view text) {
    out += name;
    scenario::AppendEscaped(out, text);
    out += '\n';
}

// The bytes of the `rx` lines since the last `buffer`. Up to kHeldBytes are held; past that
// only where in the scenario the rest begins, to be read again at the `buffer` (a tick
// may bring more bytes than memory holds).
struct WaitingBytes {
    static constexpr std::size_t kHeldBytes = 4 << 20;

    std::string held;
    std::int64_t count = 0;                     // bytes waiting, held or not
    std::optional<std::int64_t> readAgainFrom;  // the first `rx` line not held
    std::size_t lineStart = 0;                  // held.size() when the current line began
    bool midLine = false;                       // the current line's first piece was added

    void Add(const scenario::ScenarioReader::Item& piece, std::int64_t lineOffset,
             bool rereadable) {
        if (!midLine) lineStart = held.size();
        midLine = !piece.lineEnds;
        count += static_cast<std::int64_t>(piece.text.size());
        if (readAgainFrom) return;
        if (rereadable && held.size() + piece.text.size() > kHeldBytes) {
            // The whole line is read again, so none of it stays held.
            readAgainFrom = lineOffset;
            held.resize(lineStart);
            return;
        }
        held.append(piece.text);
    }

    void Clear() {
        held.clear();
        count = 0;
        readAgainFrom.reset();
        midLine = false;
    }
};

}  // namespace

int Run(const scenario::ScenarioSource& source, const std::string& logPath, std::ostream& out,
        std::ostream& err) {
    return Run(source, logPath, std::string(), out, err);
}

int Run(const scenario::ScenarioSource& source, const std::string& logPath,
        const std::string& historyPath, std::ostream& out, std::ostream& err) {
    using Kind = scenario::ScenarioReader::Kind;
    if (logPath.empty()) {
        std::string error;
        const std::optional<std::uint64_t> logOn = scenario::FirstLogOnLine(source, error);
        if (!logOn) {
            err << "veltora-replay: " << error << "\n";
            return 2;
        }
        if (*logOn > 0) {
            err << "veltora-replay: " << source.Name() << ": line " << *logOn
                << ": 'log on' needs --log FILE\n";
            return 2;
        }
    }

    ManualClock clock(ReplayStartWallMs());
    PacketIntake intake(clock, PacketLog(logPath));
    intake.dbBuildRS();
    // The visits as the monitor keeps them, handed to the writer once a replayed second;
    // on simulated time nothing is dropped: a hand-over waits for the writer instead.
    std::optional<HistoryFeed> feed;
    std::vector<PresenceEvent> presence;
    std::int64_t handedSecond = 0;
    if (!historyPath.empty()) {
        feed.emplace(VisitOptions{}, true);
        HistorySettings settings;
        settings.path = historyPath;
        settings.reader = kReplayReader;
        feed->StartWriting(std::move(settings));
        intake.AddPacketObserver([&](const PacketFields& packet, const ClockReading& reading) {
            feed->Report(packet, reading, presence);
        });
        handedSecond = clock.Now().wallMs / 1000;
    }
    // The history's state at the end: 0 when written, 1 (said on `err`) when not.
    const auto finishHistory = [&]() -> int {
        if (!feed) return 0;
        feed->Stop(clock.Now(), presence);
        const HistoryStatus status = feed->Writer()->Status();
        if (status.state == HistoryStatus::State::Finished && status.droppedReports == 0 &&
            status.droppedVisits == 0) {
            return 0;
        }
        err << "veltora-replay: history off: " << status.message << "\n";
        return 1;
    };
    bool logging = false;
    // Events are gathered and written in large blocks; an error message goes out only
    // after the events before it.
    std::string events;
    const auto flush = [&] {
        out.write(events.data(), static_cast<std::streamsize>(events.size()));
        events.clear();
    };
    const auto fail = [&](const std::string& message) {
        flush();
        out.flush();
        err << "veltora-replay: " << message << "\n";
        return 2;
    };

    WaitingBytes waiting;
    scenario::ScenarioReader reader(source);
    for (;;) {
        if (events.size() >= (1 << 20)) flush();
        const scenario::ScenarioReader::Item item = reader.Next();
        switch (item.kind) {
            case Kind::Rx:
                waiting.Add(item, reader.LineOffset(), source.Rereadable());
                break;
            case Kind::Buffer: {
                if (waiting.count == 0) break;  // no byte waiting: the tick does nothing
                PacketIntake::Tick tick;
                bool log = logging;
                intake.TakePiece(waiting.held, log, tick);
                if (waiting.readAgainFrom) {
                    scenario::ScenarioReader again(source, *waiting.readAgainFrom,
                                                   reader.LineOffset());
                    for (auto piece = again.Next(); piece.kind != Kind::End; piece = again.Next()) {
                        if (piece.kind == Kind::Error) return fail(again.Message());
                        if (piece.kind == Kind::Rx) intake.TakePiece(piece.text, log, tick);
                    }
                }
                intake.EndTick(tick);
                waiting.Clear();
                // The status text is the tick's last word: after its failures.
                if (tick.logFailure) {
                    Event(events, "failure ", *tick.logFailure);
                    logging = false;  // as the window unchecks its log box
                }
                if (tick.status) Event(events, "data ", *tick.status);
                break;
            }
            case Kind::Tags:
                if (const auto summary = intake.CheckTags()) Event(events, "tags ", summary->text);
                if (feed) feed->Tick(clock.Now(), presence);
                presence.clear();
                break;
            case Kind::LogOn:
                logging = true;
                break;
            case Kind::LogOff:
                logging = false;
                break;
            case Kind::Wait:
                clock.Advance(item.waitMs);
                if (feed && clock.Now().wallMs / 1000 != handedSecond) {
                    handedSecond = clock.Now().wallMs / 1000;
                    feed->HandOver(clock.Now());
                }
                break;
            case Kind::Rows: {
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
                break;
            }
            case Kind::Comment:
                // A capture's record of the reader going and coming back.
                if (feed && item.text.starts_with("# lost")) {
                    std::string_view why = item.text.substr(6);
                    if (!why.empty() && why.front() == ' ') why.remove_prefix(1);
                    feed->LinkLost(clock.Now(), Unescape(why).value_or(std::string(why)));
                } else if (feed && item.text == "# back") {
                    feed->LinkRestored(clock.Now());
                }
                break;
            case Kind::Error:
                finishHistory();
                return fail(reader.Message());
            case Kind::End: {
                flush();
                out.flush();
                return finishHistory();
            }
        }
    }
}

int Run(std::string_view script, const std::string& logPath, std::ostream& out, std::ostream& err) {
    return Run(scenario::ScenarioSource::Memory(script), logPath, out, err);
}

}  // namespace veltora::replay
