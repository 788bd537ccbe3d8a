#pragma once
// What the History tab's presence timeline shows, made from a history's answer: one row
// per tag with its visits as bars, and the link's outages, over a span of time; and the
// pieces of it the tab draws, hovers and exports. No painting here.

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "history/history_query.h"

namespace veltora {

class TagNames;

struct TimelineRow {
    std::int64_t tag = 0;
    std::vector<VisitRow> visits;  // oldest arrival first
};

struct Timeline {
    std::int64_t sinceMs = 0;
    std::int64_t untilMs = 0;
    std::vector<TimelineRow> rows;  // by tag number
    // The outages overlapping the span, each as [began, ended); one still out (or left open
    // by a monitor that stopped during it) ends at the span's end.
    std::vector<std::pair<std::int64_t, std::int64_t>> outages;
    bool truncated = false;  // the answer was cut at its row bound
};

// The timeline of `visits` and `outages` (as a Timeline answer brings them) over
// [sinceMs, untilMs). `alsoTags` get a row even without a visit (the expected tags).
Timeline BuildTimeline(const std::vector<VisitRow>& visits, const std::vector<OutageRow>& outages,
                       std::int64_t sinceMs, std::int64_t untilMs,
                       const std::vector<std::int64_t>& alsoTags = {});

// A visit's bar in pixels, from `left` over `width` pixels for [fromMs, toMs): at least
// one pixel wide, so a single report shows.
struct BarSpan {
    int x0 = 0;
    int x1 = 0;  // exclusive
};
// The bars of `row` that fall in [fromMs, toMs), clipped, in pixels, those that touch or
// overlap merged: a week's hundred visits of a tag draw as a few dozen rectangles.
std::vector<BarSpan> BarSpans(const TimelineRow& row, std::int64_t fromMs, std::int64_t toMs,
                              int left, int width);

// The visit of `row` under time `atMs`, or nearest to it within `slackMs`; nullptr if none.
const VisitRow* VisitAt(const TimelineRow& row, std::int64_t atMs, std::int64_t slackMs);

// A visit as the hover tooltip says it: arrival, departure (or "still here"), reports and
// the strength's lowest, mean and highest, in local time.
QString VisitTip(const VisitRow& visit, const QString& tagTitle);

// "Name (12)" for a named tag, "12" for the rest.
QString TagTitle(std::int64_t tag, const TagNames* names);

// The visits of `timeline` that overlap [fromMs, toMs) as CSV, with the header and the
// columns of `veltora-history visits --format csv` (times as UTC ISO 8601 with ms).
std::string VisitsCsv(const std::vector<VisitRow>& visits, std::int64_t fromMs, std::int64_t toMs,
                      const TagNames* names);

}  // namespace veltora
