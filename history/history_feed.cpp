#include "history/history_feed.h"

#include <algorithm>
#include <utility>

#include "visits/strength_value.h"

namespace veltora {

HistoryFeed::HistoryFeed(VisitOptions visits, bool waitForRoom)
    : m_tracker(visits), m_waitForRoom(waitForRoom) {}

void HistoryFeed::StartWriting(HistorySettings settings) {
    if (m_writer || m_stopped) return;
    m_writer = std::make_unique<HistoryWriter>(std::move(settings));
}

HistoryFeed::~HistoryFeed() {
    std::vector<PresenceEvent> ignored;
    Stop(ClockReading{}, ignored);
}

void HistoryFeed::Report(const PacketFields& packet, const ClockReading& at,
                         std::vector<PresenceEvent>& events) {
    Report(packet.TagID, StrengthValue(packet.Texts[2]), at, events);
}

void HistoryFeed::Report(std::int64_t tag, double strength, const ClockReading& at,
                         std::vector<PresenceEvent>& events) {
    if (m_stopped) return;
    m_tracker.Report(tag, at, strength, events);
    if (!m_writer) return;
    if (m_batch.reports.size() == kReportChunk && !m_waitForRoom) {
        // A flood: the second's reports go in chunks (a vector of a million that doubles
        // holds up to twice that at once), written with the next hand-over.
        m_writer->PushReports(std::move(m_batch.reports));
        m_batch.reports = {};
        m_batch.reports.reserve(kReportChunk);
    }
    m_batch.reports.push_back({tag, at.wallMs, strength, 1, kOwnReader});
}

void HistoryFeed::Tick(const ClockReading& now, std::vector<PresenceEvent>& events) {
    if (m_stopped) return;
    m_tracker.Tick(now, events);
}

void HistoryFeed::LinkLost(const ClockReading& at, const std::string& reason) {
    if (m_stopped || m_tracker.LinkOut()) return;
    m_tracker.LinkLost(at);
    if (m_writer) m_batch.outages.push_back({true, at.wallMs, reason});
}

void HistoryFeed::LinkRestored(const ClockReading& at) {
    if (m_stopped || !m_tracker.LinkOut()) return;
    m_tracker.LinkRestored(at);
    if (m_writer) m_batch.outages.push_back({false, at.wallMs, {}});
}

void HistoryFeed::HandOver(const ClockReading& now) {
    if (m_stopped) return;
    if (!m_writer) {
        // No writer now means none this run (it starts before the first hand-over): the
        // visits' changes would pile up untaken, a departed visit's for ever.
        m_tracker.ForgetChanged();
        return;
    }
    m_tracker.TakeChanged(m_batch.visits, ++m_handOvers % kGrowthEvery == 0);
    m_batch.wallMs = now.wallMs;
    const std::size_t reports = m_batch.reports.size();
    if (m_waitForRoom) {
        m_writer->PushWaiting(std::move(m_batch));
    } else {
        m_writer->Push(std::move(m_batch));
    }
    m_batch = HistoryBatch{};
    m_batch.reports.reserve(
        std::min(reports, kReportChunk));  // the next second's are about as many
}

void HistoryFeed::Stop(const ClockReading& now, std::vector<PresenceEvent>& events) {
    if (m_stopped) return;
    m_tracker.CloseAll(events);
    m_handOvers = kGrowthEvery - 1;  // the last takes every growth too
    if (m_writer) {
        // The last hand-over counts from the latest time known, the stop's or a report's.
        ClockReading last = now;
        for (const Visit& v : m_batch.visits) last.wallMs = std::max(last.wallMs, v.lastMs);
        if (last.wallMs == 0 && !m_batch.reports.empty())
            last.wallMs = m_batch.reports.back().wallMs;
        HandOver(last);
        m_writer->Finish();
    }
    m_stopped = true;
}

}  // namespace veltora
