#include "visits/visit_tracker.h"

#include <algorithm>

namespace veltora {

VisitTracker::VisitTracker(VisitOptions options) : m_options(options) {}

void VisitTracker::MarkChanged(Open& open) {
    if (!open.changed) {
        open.changed = true;
        m_changed.push_back(open.visit.tag);
    }
}

void VisitTracker::Report(std::int64_t tag, const ClockReading& at, double strength,
                          std::vector<PresenceEvent>& events) {
    if (auto e = m_expected.find(tag); e != m_expected.end()) {
        e->second.heardMonoMs = at.monotonicMs;
        e->second.missing = false;
    }
    auto [it, added] = m_open.try_emplace(tag);
    Open& open = it->second;
    Visit& v = open.visit;
    if (added) {
        v.tag = tag;
        v.arrivedMs = at.wallMs;
        v.strengthMin = strength;
        v.strengthMax = strength;
        open.age = m_byAge.insert(m_byAge.end(), tag);
        m_fresh.push_back(tag);
    } else {
        v.strengthMin = std::min(v.strengthMin, strength);
        v.strengthMax = std::max(v.strengthMax, strength);
        m_byAge.splice(m_byAge.end(), m_byAge, open.age);
    }
    v.lastMs = at.wallMs;
    v.reports += 1;
    v.strengthSum += strength;
    open.lastMonoMs = at.monotonicMs;
    MarkChanged(open);
    if (added) {
        events.push_back({PresenceKind::Arrived, tag, at.wallMs, v});
    }
}

void VisitTracker::Tick(const ClockReading& now, std::vector<PresenceEvent>& events) {
    if (m_linkOut) {
        return;
    }
    while (!m_byAge.empty()) {
        auto it = m_open.find(m_byAge.front());
        Open& open = it->second;
        if (now.monotonicMs - AgeBase(open.lastMonoMs) <= m_options.awayAfterMs) {
            break;
        }
        Visit v = open.visit;
        v.end = VisitEnd::Away;
        events.push_back({PresenceKind::Departed, v.tag, v.lastMs, v});
        if (m_expected.count(v.tag) != 0) {
            m_lastVisit[v.tag] = v;
        }
        m_ended.push_back(v);
        m_byAge.pop_front();
        m_open.erase(it);
    }
    for (auto& [tag, expected] : m_expected) {
        if (expected.missing ||
            now.monotonicMs - AgeBase(expected.heardMonoMs) <= m_options.missingAfterMs) {
            continue;
        }
        expected.missing = true;
        PresenceEvent event{PresenceKind::Missing, tag, now.wallMs, {}};
        event.visit.tag = tag;
        if (auto last = m_lastVisit.find(tag); last != m_lastVisit.end()) {
            event.visit = last->second;
        }
        events.push_back(event);
    }
}

void VisitTracker::LinkLost(const ClockReading& /*at*/) {
    if (m_linkOut) {
        return;
    }
    m_linkOut = true;
    for (auto& [tag, open] : m_open) {
        if (!open.visit.unheard) {
            open.visit.unheard = true;
            MarkChanged(open);
        }
    }
}

void VisitTracker::LinkRestored(const ClockReading& at) {
    if (!m_linkOut) {
        return;
    }
    m_linkOut = false;
    m_ageFromMonoMs = at.monotonicMs;
}

void VisitTracker::CloseAll(std::vector<PresenceEvent>& events) {
    for (const std::int64_t tag : m_byAge) {
        Visit v = m_open.at(tag).visit;
        v.end = VisitEnd::Stop;
        events.push_back({PresenceKind::Departed, tag, v.lastMs, v});
        m_ended.push_back(v);
    }
    m_byAge.clear();
    m_open.clear();
    m_changed.clear();
    m_fresh.clear();
}

void VisitTracker::SetExpected(const std::vector<std::int64_t>& tags, const ClockReading& now) {
    std::unordered_map<std::int64_t, Expected> next;
    for (const std::int64_t tag : tags) {
        if (auto old = m_expected.find(tag); old != m_expected.end()) {
            next.emplace(tag, old->second);
        } else if (auto open = m_open.find(tag); open != m_open.end()) {
            next.emplace(tag, Expected{open->second.lastMonoMs, false});
        } else {
            next.emplace(tag, Expected{now.monotonicMs, false});
        }
    }
    m_expected = std::move(next);
    std::erase_if(m_lastVisit, [this](const auto& kv) { return m_expected.count(kv.first) == 0; });
}

void VisitTracker::TakeChanged(std::vector<Visit>& out, bool grown) {
    // Ended ones first: a tag that left and came back within one call ends its old visit
    // before the new one begins.
    out.insert(out.end(), m_ended.begin(), m_ended.end());
    m_ended.clear();
    if (!grown) {
        // Only the visits never handed out: the changed ones wait for a call with growth,
        // untouched (with many tags they are thousands, and most calls are without).
        for (const std::int64_t tag : m_fresh) {
            auto it = m_open.find(tag);
            if (it == m_open.end() || it->second.taken) continue;
            Open& open = it->second;
            open.changed = false;  // its tag stays in m_changed: skipped there unless it grows
            open.taken = true;
            out.push_back(open.visit);
        }
        m_fresh.clear();
        return;
    }
    for (const std::int64_t tag : m_changed) {
        auto it = m_open.find(tag);
        if (it == m_open.end() || !it->second.changed) continue;
        Open& open = it->second;
        open.changed = false;
        open.taken = true;
        out.push_back(open.visit);
    }
    m_changed.clear();
    m_fresh.clear();
}

const Visit* VisitTracker::Find(std::int64_t tag) const {
    auto it = m_open.find(tag);
    return it == m_open.end() ? nullptr : &it->second.visit;
}

}  // namespace veltora
