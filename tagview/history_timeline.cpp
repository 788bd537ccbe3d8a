/*
 * Groups a history answer's visits into one row per tag, clips the outages to the span, and
 * derives from a row its pixel bars and the visit under a given time. BuildTimeline leaves each
 * row sorted by arrival; BarSpans and VisitAt depend on that order to stop early, so rows made
 * elsewhere must keep it. The tooltip and the CSV work from the visits themselves, the first in
 * local time and the second in UTC. Times are milliseconds since the epoch, and nothing is kept
 * between calls.
 */
#include "tagview/history_timeline.h"

#include <QDateTime>
#include <algorithm>
#include <map>

#include "names/tag_names.h"
#include "tags/strength_value.h"

namespace veltora {
namespace {

QString LocalTime(std::int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// WriteStrength's return value is taken as the text's length, so the conversion doesn't look for a
// terminating null in the buffer.
QString Strength(double value) {
    char text[kStrengthTextMax];
    return QString::fromLatin1(text, static_cast<qsizetype>(WriteStrength(value, text)));
}

// Quotes a field when it holds a comma, a quote or a line break, and doubles the quotes inside:
// a"b becomes "a""b". Other text passes through unchanged.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

std::string Real(double value) {
    char text[kStrengthTextMax];
    return std::string(text, WriteStrength(value, text));
}

}  // namespace

Timeline BuildTimeline(const std::vector<VisitRow>& visits, const std::vector<OutageRow>& outages,
                       std::int64_t sinceMs, std::int64_t untilMs,
                       const std::vector<std::int64_t>& alsoTags) {
    Timeline timeline;
    timeline.sinceMs = sinceMs;
    timeline.untilMs = untilMs;
    std::map<std::int64_t, std::vector<VisitRow>> byTag;
    // Indexing the map creates an empty list, which is what gives a tag without visits its row. A
    // tag listed twice, or one that also has visits, still ends up with one row.
    for (const std::int64_t tag : alsoTags) byTag[tag];
    for (const VisitRow& visit : visits) {
        // The two ends differ: a visit last heard exactly at sinceMs stays, one arriving exactly
        // at untilMs is dropped. Visits that stay keep their full times; the clipping is left to
        // BarSpans.
        if (visit.lastMs < sinceMs || visit.arrivedMs >= untilMs) continue;
        byTag[visit.tag].push_back(visit);
    }
    timeline.rows.reserve(byTag.size());
    // The map is walked in key order, which puts the rows in tag number order without a sort of
    // their own.
    for (auto& [tag, list] : byTag) {
        // The stable sort keeps visits with equal arrival times in the order the answer brought
        // them.
        std::stable_sort(list.begin(), list.end(), [](const VisitRow& a, const VisitRow& b) {
            return a.arrivedMs < b.arrivedMs;
        });
        timeline.rows.push_back({tag, std::move(list)});
    }
    for (const OutageRow& outage : outages) {
        const std::int64_t began = std::max(outage.beganMs, sinceMs);
        // An outage without an end runs to untilMs. Over 1000 to 5000, one that began at 200 and
        // has no end becomes [1000, 5000).
        const std::int64_t ended = std::min(outage.endedMs.value_or(untilMs), untilMs);
        // Clipping turns an outage outside the span around: one beginning at 6000 with untilMs
        // 5000 gets an end before its start and is dropped here.
        if (ended > began) timeline.outages.emplace_back(began, ended);
    }
    std::sort(timeline.outages.begin(), timeline.outages.end());
    return timeline;
}

std::vector<BarSpan> BarSpans(const TimelineRow& row, std::int64_t fromMs, std::int64_t toMs,
                              int left, int width) {
    std::vector<BarSpan> spans;
    // An empty span would divide by zero below, and without a width there is nothing to draw on.
    if (toMs <= fromMs || width <= 0) return spans;
    // Pixels per millisecond: 500 pixels for a span of 1000 ms give 0.5, so a visit from 100 to
    // 300 ms after fromMs covers left + 50 to left + 150.
    const double perMs = static_cast<double>(width) / static_cast<double>(toMs - fromMs);
    // Visits are sorted by arrival: the first arriving after the span ends the walk.
    for (const VisitRow& visit : row.visits) {
        // Skips and doesn't stop, because the order is by arrival: a later visit in the row may
        // still reach into the span.
        if (visit.lastMs < fromMs) continue;
        if (visit.arrivedMs >= toMs) break;
        const std::int64_t a = std::max(visit.arrivedMs, fromMs);
        const std::int64_t b = std::min(visit.lastMs, toMs);
        const int x0 = left + static_cast<int>(static_cast<double>(a - fromMs) * perMs);
        const int x1 =
            std::max(x0 + 1, left + static_cast<int>(static_cast<double>(b - fromMs) * perMs));
        // Arrivals ascend, so x0 doesn't go back and comparing with the last bar is enough. As x1
        // is exclusive, equality means touching: [10, 20) and [20, 25) become [10, 25). The max
        // keeps the longer end when a visit lies inside the bar before it.
        if (!spans.empty() && x0 <= spans.back().x1) {
            spans.back().x1 = std::max(spans.back().x1, x1);
        } else {
            spans.push_back({x0, x1});
        }
    }
    return spans;
}

// The result points into row.visits, so it holds only until that vector is changed or destroyed.
const VisitRow* VisitAt(const TimelineRow& row, std::int64_t atMs, std::int64_t slackMs) {
    const VisitRow* best = nullptr;
    // One more than the slack, so that the strict comparison below still accepts a visit exactly
    // slackMs away.
    std::int64_t bestDistance = slackMs + 1;
    // The first visit arriving after atMs + slack cannot be hit, nor any after it.
    const auto end =
        std::upper_bound(row.visits.begin(), row.visits.end(), atMs + slackMs,
                         [](std::int64_t t, const VisitRow& visit) { return t < visit.arrivedMs; });
    // The walk starts at the first visit because the ends aren't sorted: an early, long visit may
    // still cover atMs.
    for (auto it = row.visits.begin(); it != end; ++it) {
        // Zero inside the visit, otherwise the gap to its nearer end. For a visit from 1000 to
        // 2000, atMs 2300 gives 300, a hit with a slack of 500.
        const std::int64_t distance = atMs < it->arrivedMs ? it->arrivedMs - atMs
                                      : atMs > it->lastMs  ? atMs - it->lastMs
                                                           : 0;
        // On equal distances the earlier arrival wins.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = &*it;
        }
    }
    return best;
}

QString VisitTip(const VisitRow& visit, const QString& tagTitle) {
    // Whole seconds, the rest cut off. 3725 s reads "1 h 2 min", its 5 seconds left out, and 125 s
    // reads "2 min 5 s".
    const std::int64_t seconds = (visit.lastMs - visit.arrivedMs) / 1000;
    QString duration;
    if (seconds >= 3600) {
        duration = QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds / 60 % 60);
    } else if (seconds >= 60) {
        duration = QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    } else {
        duration = QStringLiteral("%1 s").arg(seconds);
    }
    // The title is joined with + and not put in through arg(), so a percent sign in a tag's name
    // isn't taken for a placeholder.
    QString tip = tagTitle + QStringLiteral("\nArrived: ") + LocalTime(visit.arrivedMs);
    tip += visit.open ? QStringLiteral("\nStill here, last heard: ") + LocalTime(visit.lastMs)
                      : QStringLiteral("\nDeparted: ") + LocalTime(visit.lastMs);
    tip += QStringLiteral(" (%1)").arg(duration);
    tip += QStringLiteral("\nReports: %1").arg(visit.reports);
    tip += QStringLiteral("\nStrength: lowest %1, mean %2, highest %3")
               .arg(Strength(visit.strengthMin))
               .arg(QString::number(visit.strengthMean, 'f', 1))
               .arg(Strength(visit.strengthMax));
    if (visit.unheard) tip += QStringLiteral("\nThe link was out during this visit");
    if (!visit.reader.empty())
        tip += QStringLiteral("\nReader: ") + QString::fromStdString(visit.reader);
    return tip;
}

// Falls back to the bare number both without a name list and when the list gives an empty name.
QString TagTitle(std::int64_t tag, const TagNames* names) {
    const std::string_view name = names != nullptr ? names->Find(tag) : std::string_view();
    if (name.empty()) return QString::number(tag);
    return QStringLiteral("%1 (%2)")
        .arg(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())))
        .arg(tag);
}

std::string VisitsCsv(const std::vector<VisitRow>& visits, std::int64_t fromMs, std::int64_t toMs,
                      const TagNames* names) {
    // The header's column order must match the order in which the loop appends the fields.
    std::string out =
        "tag,name,reader,arrived,departed,duration_s,reports,strength_min,strength_max,"
        "strength_mean,unheard,ended\n";
    for (const VisitRow& v : visits) {
        // The same overlap test as in BuildTimeline. A visit that passes is written with its full
        // times, not cut to the span.
        if (v.lastMs < fromMs || v.arrivedMs >= toMs) continue;
        const std::string_view name = names != nullptr ? names->Find(v.tag) : std::string_view();
        // An open visit has an empty departed field and "open" in the last column, while its
        // duration still counts up to when it was last heard.
        out += std::to_string(v.tag) + ',' + CsvField(std::string(name)) + ',' +
               CsvField(v.reader) + ',' + UtcIsoText(v.arrivedMs) + ',' +
               (v.open ? std::string() : UtcIsoText(v.lastMs)) + ',' +
               std::to_string((v.lastMs - v.arrivedMs) / 1000) + ',' + std::to_string(v.reports) +
               ',' + Real(v.strengthMin) + ',' + Real(v.strengthMax) + ',' + Real(v.strengthMean) +
               ',' + (v.unheard ? "yes" : "no") + ',' + (v.open ? std::string("open") : v.ended) +
               '\n';
    }
    return out;
}

}  // namespace veltora
