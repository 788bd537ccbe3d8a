/*
 * Feeds one input to the packet intake and to the model in lock step and stops at the first
 * difference. RunProgram decodes the bytes and drives a Run, which gives both sides the same bytes
 * and clock, then compares texts, counters, packets, log and table. A difference is thrown from
 * Mismatch and caught in CheckProgram, which returns its report. Scenario decodes the same bytes a
 * second time into a script, so a change to the decoding in RunProgram must be made there too. The
 * input pointer and the log file are shared by the whole process.
 */
#include "fuzz/differential.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fuzz/reference_intake.h"
#include "intake/packet_intake.h"
#include "tools/drive/byte_queue_link.h"
#include "tools/drive/manual_clock.h"
#include "tools/replay.h"

namespace veltora::fuzz {
namespace {

using veltora::model::Model;

// Both sides need the same wall clock base: the ManualClock is built with this value, and the
// model is given it plus the elapsed time.
constexpr std::int64_t kWallStartMs = 1767225600000;  // 2026-01-01 00:00:00 UTC
constexpr int kMaxFillers = 2;
// Small enough that inputs fill the tag table.
constexpr std::size_t kMaxRows = 8;

// The packet log goes to an in-memory file, reached by a path like any other file.
int LogFd() {
    // Created on first use and shared by each later Run, which empties it before starting.
    static const int fd = memfd_create("veltora-fuzz-log", 0);
    return fd;
}

// Returns what lies between offset and the current end of the log. pread takes its own offset, so
// the descriptor's file position is not moved.
std::string ReadLogFrom(off_t offset) {
    std::string text;
    char buf[4096];
    while (true) {
        const ssize_t n = pread(LogFd(), buf, sizeof buf, offset);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

}  // namespace

std::string Scenario(const std::uint8_t* data, std::size_t size) {
    std::string out = "# the fuzzer's tag table holds at most " + std::to_string(kMaxRows) +
                      " rows, veltora-replay's " + std::to_string(veltora::kMaxTagRows) + "\n";
    std::string rx;
    bool log = false;
    // Waiting bytes must be written before the next command, or the script would deliver them
    // after a tick that had already seen them.
    auto flush = [&] {
        if (!rx.empty()) out += "rx " + veltora::replay::Escape(rx) + "\n";
        rx.clear();
    };
    int fillers = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t op = data[i];
        if (op < 0xF0 || op > 0xF6) {
            rx.push_back(static_cast<char>(op));
        } else if (op == 0xF0) {
            // An F0 as the last byte has no operand and adds nothing.
            if (i + 1 < size) rx.push_back(static_cast<char>(data[++i]));
        } else if (op == 0xF1) {
            // The counter goes up only when both operands are present. A filler over the limit
            // adds no bytes, but its operands are still skipped below, so they are not taken for
            // program bytes.
            if (i + 2 < size && fillers++ < kMaxFillers) {
                // N = 16 gives 65,536 bytes, and N = 255 gives 65,775.
                rx.append(65520 + data[i + 1], static_cast<char>(data[i + 2]));
            }
            i += 2;
        } else {
            flush();
            if (op == 0xF2) {
                const int ms = i + 1 < size ? data[++i] * 25 : 0;
                // Adding 1000 and dropping the first digit keeps the leading zeros of the
                // milliseconds: N = 41 is 1025 ms, so 1025 % 1000 = 25 becomes "1025", then "025",
                // and the line reads "wait 1.025".
                out += "wait " + std::to_string(ms / 1000) + "." +
                       std::to_string(1000 + ms % 1000).substr(1) + "\n";
            } else if (op == 0xF3) {
                out += "tags\n";
            } else if (op == 0xF4 || op == 0xF5) {
                // Logging is a lasting switch in the script but a choice per tick in the program,
                // so a line is written only when it changes: F5 F5 F4 gives one "log on" and one
                // "log off".
                if (log != (op == 0xF5)) out += op == 0xF5 ? "log on\n" : "log off\n";
                log = op == 0xF5;
                out += "buffer\n";
            } else {
                out += "# new empty tag table (no replay command)\n";
            }
        }
    }
    flush();
    // The closing receive tick in RunProgram runs without logging, so the script must switch it
    // off first.
    if (log) out += "log off\n";
    out += "buffer\ntags\nrows\n";
    return out;
}

namespace {

// Set by CheckProgram before the run so that Mismatch can print the scenario. The bytes belong to
// the caller, so these are for use only while that call runs.
const std::uint8_t* g_data = nullptr;
std::size_t g_size = 0;

// Thrown at the first difference; CheckProgram turns it into its report.
struct Difference {
    std::string report;
};

// Payloads can pass 65,000 bytes, so each value is cut to 400 characters, counted after escaping.
std::string Shown(std::string_view text) {
    std::string escaped = veltora::replay::Escape(text);
    if (escaped.size() > 400) escaped = escaped.substr(0, 400) + "...";
    return escaped;
}

[[noreturn]] void Mismatch(int tick, const std::string& what, std::string_view intake,
                           std::string_view model) {
    throw Difference{"the intake and the model differ after tick " + std::to_string(tick) + ": " +
                     what + "\n  intake: " + Shown(intake) + "\n  model:  " + Shown(model) +
                     "\n=== scenario:\n" + Scenario(g_data, g_size) + "=== end\n"};
}

// Both values must have the same type T, which is why callers cast. The branch is chosen at
// compile time because std::to_string does not accept strings.
template <typename T>
void Same(int tick, const std::string& what, const T& intake, const T& model) {
    if (intake == model) return;
    if constexpr (std::is_convertible_v<T, std::string_view>) {
        Mismatch(tick, what, intake, model);
    } else {
        Mismatch(tick, what, std::to_string(intake), std::to_string(model));
    }
}

// Compares presence before content, so no text at all and an empty text count as different.
void Same(int tick, const std::string& what, const std::optional<std::string>& intake,
          const std::optional<std::string>& model) {
    if (intake.has_value() != model.has_value()) {
        Mismatch(tick, what, intake.value_or("(none)"), model.value_or("(none)"));
    }
    if (intake) Same(tick, what, *intake, *model);
}

// Owns copies of the packet's texts, because they are compared only after CheckBuffer has
// returned.
struct Seen {
    std::string payload;
    std::array<std::string, 4> texts;
    std::int64_t tagId, frame;
    std::int16_t strength, flags;
};

class Run {
public:
    // /proc/self/fd/N is a symbolic link to the in-memory file, named here on purpose.
    Run()
        : m_intake(m_clock, veltora::PacketLog("/proc/self/fd/" + std::to_string(LogFd()),
                                               veltora::LinkPolicy::Follow)) {
        // Text left by an earlier run would be read as this run's, since m_logOffset starts at 0.
        // This also aborts when the in-memory file could not be created and LogFd gives -1.
        if (ftruncate(LogFd(), 0) != 0) std::abort();
        m_intake.dbBuildRS(kMaxRows);
        m_model.BuildTable(kMaxRows);
        // The observer keeps a pointer to this Run, so a Run must stay where it was built while
        // its intake is in use.
        m_intake.AddPacketObserver(
            [this](const veltora::PacketFields& f, const veltora::ClockReading&) {
                m_seen.push_back({std::string(f.Payload),
                                  {std::string(f.Texts[0]), std::string(f.Texts[1]),
                                   std::string(f.Texts[2]), std::string(f.Texts[3])},
                                  f.TagID,
                                  f.Frame,
                                  f.Strength,
                                  f.Flags});
            });
    }

    // Only the link gets the bytes here; the model receives them at the next receive tick, from
    // Peek.
    void Arrive(std::string_view bytes) { m_link.Receive(bytes); }
    void Advance(std::int64_t ms) { m_clock.Advance(ms); }
    void NewTable() {
        m_intake.dbBuildRS(kMaxRows);
        m_model.BuildTable(kMaxRows);
        CheckTable();
    }

    void ReceiveTick(bool log) {
        ++m_tick;
        // Must be read before CheckBuffer, which is expected to empty the link; the model then
        // gets exactly the bytes the intake had waiting.
        const std::string input = m_link.Peek();
        m_seen.clear();
        const auto tick = m_intake.CheckBuffer(m_link, log);
        const auto status =
            m_model.ReceiveTick(input, log, m_clock.Elapsed(), kWallStartMs + m_clock.Elapsed());
        Same(m_tick, "receive status text", tick.status, status);
        // The model has no log failures, so any failure reported by the intake is a difference.
        Same(m_tick, "log failure", tick.logFailure, std::optional<std::string>());
        Same(m_tick, "link still holding bytes", m_link.Peek(), std::string());
        Same(m_tick, "dPackets", m_intake.dPackets(), static_cast<double>(m_model.packets));
        Same(m_tick, "lErrors", m_intake.lErrors(), m_model.errors);
        Same(m_tick, "buffer length", m_intake.sBuffer().size(),
             static_cast<std::int64_t>(m_model.buffer.size()));
        // Checked in one direction only: the intake may hold fewer bytes than it counts, but not
        // more.
        if (m_intake.sBuffer().HeldBytes() > m_model.buffer.size()) {
            Mismatch(m_tick, "buffer holds more bytes than it counts",
                     std::to_string(m_intake.sBuffer().HeldBytes()),
                     std::to_string(m_model.buffer.size()));
        }
        // The counts are compared first because the loop uses one index for both lists.
        Same(m_tick, "accepted packets this tick", m_seen.size(), m_model.accepted.size());
        for (std::size_t k = 0; k < m_seen.size(); ++k) {
            const Seen& s = m_seen[k];
            const auto& a = m_model.accepted[k];
            const std::string at = "accepted packet " + std::to_string(k) + " ";
            Same(m_tick, at + "payload", s.payload, a.payload);
            for (std::size_t f = 0; f < 4; ++f) {
                Same(m_tick, at + "field text " + std::to_string(f + 1), s.texts[f], a.texts[f]);
            }
            Same(m_tick, at + "TagID", s.tagId, a.tagId);
            Same(m_tick, at + "Frame", s.frame, a.frame);
            Same(m_tick, at + "Strength", static_cast<int>(s.strength),
                 static_cast<int>(a.strength));
            Same(m_tick, at + "Flags", static_cast<int>(s.flags), static_cast<int>(a.flags));
        }
        // Reads only what was added since the last tick. The comparison also runs when logging is
        // off, so a line written then is caught.
        const std::string logged = ReadLogFrom(m_logOffset);
        m_logOffset += static_cast<off_t>(logged.size());
        Same(m_tick, "log lines written this tick", logged,
             m_model.logText.substr(m_modelLogOffset));
        m_modelLogOffset = m_model.logText.size();
        CheckTable();
    }

    void TagTick() {
        ++m_tick;
        Same(m_tick, "tag summary text", TextOf(m_intake.CheckTags()),
             m_model.TagTick(m_clock.Elapsed()));
        CheckTable();
    }

private:
    // Rows are compared by position, so their order must agree as well as their content. The row
    // count comes first because it guards the indexing of the model's rows.
    void CheckTable() {
        const veltora::TagTable& table = m_intake.rsTags();
        const auto& rows = table.Rows();
        Same(m_tick, "number of rows", rows.size(), m_model.rows.size());
        Same(m_tick, "RecordCount", table.RecordCount(), m_model.rows.size());
        Same(m_tick, "UnaddedPackets", table.UnaddedPackets(), m_model.unadded);
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const auto& r = rows[k];
            const auto& m = m_model.rows[k];
            const std::string at = "row " + std::to_string(k) + " ";
            Same(m_tick, at + "TagID", r.TagID, m.TagID);
            Same(m_tick, at + "Frame", r.Frame, m.Frame);
            Same(m_tick, at + "LastSeen", r.LastSeen, m.LastSeen);
            Same(m_tick, at + "Strength", table.StrengthText(r), m.Strength);
            Same(m_tick, at + "MaxStrength", static_cast<int>(r.MaxStrength),
                 static_cast<int>(m.MaxStrength));
            Same(m_tick, at + "Flags", static_cast<int>(r.Flags), static_cast<int>(m.Flags));
            // The model has no Alert or Attacked; the ticks must leave both unset.
            Same(m_tick, at + "Alert is empty", r.Alert.has_value(), false);
            Same(m_tick, at + "Attacked is empty", r.Attacked.has_value(), false);
            Same(m_tick, at + "marked quiet", r.History.MarkedQuiet(), m.markedQuiet);
            // Compares addresses, not values, so two rows with the same TagID would fail here:
            // Find can return only one of them.
            if (table.Find(r.TagID) != &r) {
                Mismatch(m_tick, at + "Find(TagID) does not give its row", "", "");
            }
        }
    }

    // Must stay declared before m_intake, whose constructor takes it, since members are
    // initialised in declaration order.
    veltora::ManualClock m_clock{kWallStartMs};
    veltora::ByteQueueLink m_link;
    veltora::PacketIntake m_intake;
    Model m_model;
    std::vector<Seen> m_seen;
    off_t m_logOffset = 0;
    std::size_t m_modelLogOffset = 0;
    int m_tick = 0;
};

// Bytes gather in arriving and reach the link as one block when a command other than F0 or F1
// follows. F0 and F1 only add to the block.
void RunProgram(const std::uint8_t* data, std::size_t size) {
    Run run;
    int fillers = 0;
    std::string arriving;
    auto deliver = [&] {
        run.Arrive(arriving);
        arriving.clear();
    };
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t op = data[i];
        if (op < 0xF0 || op > 0xF6) {
            arriving.push_back(static_cast<char>(op));
            continue;
        }
        switch (op) {
            case 0xF0:
                if (i + 1 < size) arriving.push_back(static_cast<char>(data[++i]));
                break;
            case 0xF1:
                if (i + 2 < size && fillers++ < kMaxFillers) {
                    arriving.append(65520 + data[i + 1], static_cast<char>(data[i + 2]));
                }
                i += 2;
                break;
            case 0xF2:
                deliver();
                run.Advance(i + 1 < size ? data[++i] * 25 : 0);
                break;
            case 0xF3:
                deliver();
                run.TagTick();
                break;
            case 0xF4:
            case 0xF5:
                deliver();
                run.ReceiveTick(op == 0xF5);
                break;
            default:
                deliver();
                run.NewTable();
                break;
        }
    }
    // Trailing bytes are delivered and both ticks run once more, so an input without any tick
    // command is still checked.
    deliver();
    run.ReceiveTick(false);
    run.TagTick();
}

}  // namespace

// The globals must be set before RunProgram, because a mismatch builds its scenario from them
// before throwing.
std::optional<std::string> CheckProgram(const std::uint8_t* data, std::size_t size) {
    g_data = data;
    g_size = size;
    try {
        RunProgram(data, size);
    } catch (const Difference& difference) {
        return difference.report;
    }
    return std::nullopt;
}

}  // namespace veltora::fuzz
