#pragma once
// What feeds the history from a monitor's thread: the visits of every accepted report and
// tag tick, gathered with the reports and the link's outages into one hand-over a second
// for the writer. The session, veltora-replay --history and the history generator all
// write through it, so that they keep the same visits. Plain C++.

#include <memory>
#include <string>
#include <vector>

#include "history/history_writer.h"
#include "intake/clock.h"
#include "tags/packet_fields.h"
#include "visits/visit_tracker.h"

namespace veltora {

class HistoryFeed {
public:
    // Keeps the visits (for the events) and, once StartWriting is called, writes them.
    // `waitForRoom`: a hand-over waits for the writer rather than drop (a driver on
    // simulated time); a monitor never waits.
    explicit HistoryFeed(VisitOptions visits, bool waitForRoom = false);
    ~HistoryFeed();
    HistoryFeed(const HistoryFeed&) = delete;
    HistoryFeed& operator=(const HistoryFeed&) = delete;

    // Starts the writer on `settings` (its thread opens the file). Only the first call
    // counts; after Stop, none.
    void StartWriting(HistorySettings settings);

    // An accepted report at `at`; appends the arrival it makes, if any, to `events`.
    void Report(const PacketFields& packet, const ClockReading& at,
                std::vector<PresenceEvent>& events);
    void Report(std::int64_t tag, double strength, const ClockReading& at,
                std::vector<PresenceEvent>& events);
    // The tag tick at `now`: departures and missing tags.
    void Tick(const ClockReading& now, std::vector<PresenceEvent>& events);
    void LinkLost(const ClockReading& at, const std::string& reason);
    void LinkRestored(const ClockReading& at);
    // Hands what gathered since the last call to the writer (once a second). Visits that
    // began or ended go every time; the growth of open ones every kGrowthEvery calls, as
    // with many tags their rows lie spread over the file and each row written costs a page.
    // Without a writer the changes are forgotten, as none will start later.
    void HandOver(const ClockReading& now);
    static constexpr int kGrowthEvery = 5;
    // Reports gathered beyond this many go to the writer at once, without waiting for the
    // hand-over (not when waiting for room).
    static constexpr std::size_t kReportChunk = 1 << 16;
    // The monitor stops at `now`: every open visit departs at its last report, the last
    // hand-over is written and the file closed. Later calls do nothing.
    void Stop(const ClockReading& now, std::vector<PresenceEvent>& events);

    VisitTracker& Tracker() noexcept { return m_tracker; }
    // The writer; nullptr without a history.
    HistoryWriter* Writer() noexcept { return m_writer.get(); }
    const HistoryWriter* Writer() const noexcept { return m_writer.get(); }

private:
    VisitTracker m_tracker;
    std::unique_ptr<HistoryWriter> m_writer;
    HistoryBatch m_batch;
    bool m_waitForRoom = false;
    int m_handOvers = 0;
    bool m_stopped = false;
};

}  // namespace veltora
