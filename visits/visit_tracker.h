#pragma once
// Visits: a tag arrives with its first accepted report after being away, and departs when
// no accepted report of it came for the away time (a departure is recorded at the visit's
// last report). A tag the monitor expects (a named one) is missing once it has not been
// heard for the missing time. While the link is out no tag departs or goes missing, since
// the reader could not hear; the visits open then are marked, and ageing starts again
// from the link's return. Plain C++, fed on the session's thread in report order.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "intake/clock.h"

namespace veltora {

inline constexpr std::int64_t kDefaultAwayAfterSeconds = 30;
inline constexpr std::int64_t kDefaultMissingAfterSeconds = 600;

// How a visit ended; Open while it goes on. Moved: the site face placed the tag at another
// reader (a monitor's visits never end so).
enum class VisitEnd : std::uint8_t { Open, Away, Stop, Moved };

// A visit as it stands: its first and last report (wall ms), its reports and their
// strengths.
struct Visit {
    std::int64_t tag = 0;
    std::int64_t arrivedMs = 0;
    std::int64_t lastMs = 0;
    std::int64_t reports = 0;
    double strengthMin = 0.0;
    double strengthMax = 0.0;
    double strengthSum = 0.0;
    bool unheard = false;  // an outage of the link fell within it
    VisitEnd end = VisitEnd::Open;

    double StrengthMean() const noexcept {
        return reports > 0 ? strengthSum / static_cast<double>(reports) : 0.0;
    }
};

enum class PresenceKind : std::uint8_t { Arrived, Departed, Missing };

struct PresenceEvent {
    PresenceKind kind = PresenceKind::Arrived;
    std::int64_t tag = 0;
    // When it happened (wall ms): the arriving report; the last report of a departed
    // visit; the tick that found a tag missing.
    std::int64_t wallMs = 0;
    // The visit arrived (or departed); for a missing tag, the last visit's figures if there
    // was one in this session (reports 0 otherwise).
    Visit visit;
};

struct VisitOptions {
    std::int64_t awayAfterMs = kDefaultAwayAfterSeconds * 1000;
    std::int64_t missingAfterMs = kDefaultMissingAfterSeconds * 1000;
};

class VisitTracker {
public:
    explicit VisitTracker(VisitOptions options = {});

    // An accepted report of `tag` at `at` with strength `strength`. Appends an Arrived event
    // to `events` when it starts a visit.
    void Report(std::int64_t tag, const ClockReading& at, double strength,
                std::vector<PresenceEvent>& events);

    // The tag tick at `now`: appends a Departed event for every visit whose last report is
    // more than the away time old, and a Missing event for every expected tag not heard for
    // the missing time (once until it is heard again). Nothing while the link is out.
    void Tick(const ClockReading& now, std::vector<PresenceEvent>& events);

    // The link went out, or came back, at `at`.
    void LinkLost(const ClockReading& at);
    void LinkRestored(const ClockReading& at);
    bool LinkOut() const noexcept { return m_linkOut; }

    // The monitor stops: every open visit departs at its last report, ended by the stop.
    void CloseAll(std::vector<PresenceEvent>& events);

    // The tags expected to be present (the named ones). A tag newly expected counts as
    // heard at `now` unless it was heard since the start.
    void SetExpected(const std::vector<std::int64_t>& tags, const ClockReading& now);

    // The visits that began, grew or ended since the last call, ended ones first, each as
    // it stands now (a visit that ended is reported once more, then forgotten). Without
    // `grown`, an open visit already taken once stays for a later call: its growth is
    // written less often than its beginning and end.
    void TakeChanged(std::vector<Visit>& out, bool grown = true);

    // The open visit of `tag`, or nullptr.
    const Visit* Find(std::int64_t tag) const;
    std::size_t OpenVisits() const noexcept { return m_open.size(); }
    const VisitOptions& Options() const noexcept { return m_options; }

private:
    struct Open {
        Visit visit;
        std::int64_t lastMonoMs = 0;
        std::list<std::int64_t>::iterator age;  // its place in m_byAge
        bool changed = false;
        bool taken = false;  // TakeChanged has handed it out before
    };
    struct Expected {
        std::int64_t heardMonoMs = 0;
        bool missing = false;
    };

    void MarkChanged(Open& open);
    std::int64_t AgeBase(std::int64_t lastMonoMs) const noexcept {
        return lastMonoMs > m_ageFromMonoMs ? lastMonoMs : m_ageFromMonoMs;
    }

    VisitOptions m_options;
    std::unordered_map<std::int64_t, Open> m_open;
    // Open visits' tags, least recently heard first: a tick looks at the front alone.
    std::list<std::int64_t> m_byAge;
    // Tags of open visits that changed (a tag may be there twice: once taken without
    // growth and changed again), and of those begun since the last call.
    std::vector<std::int64_t> m_changed;
    std::vector<std::int64_t> m_fresh;
    std::vector<Visit> m_ended;  // ended since TakeChanged
    std::unordered_map<std::int64_t, Expected> m_expected;
    std::unordered_map<std::int64_t, Visit> m_lastVisit;  // of expected tags, for Missing
    bool m_linkOut = false;
    // Ageing counts from here when it is later than a visit's last report (the link's
    // return).
    std::int64_t m_ageFromMonoMs = std::numeric_limits<std::int64_t>::min();
};

}  // namespace veltora
