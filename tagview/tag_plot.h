#pragma once
// The tag view's plot: the strength of up to eight tags over the last 1, 10 or 60
// minutes, time on the x axis in local clock time. A tag's line breaks wherever it sent
// no report for longer than the ageing time, so a silence never looks like reception.

#include <QList>
#include <QPointF>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "session/tag_history.h"
#include "tags/tag_table.h"

class QChart;
class QDateTimeAxis;
class QLineSeries;
class QValueAxis;

namespace veltora {

inline constexpr int kMostPlotted = 8;
// Tags plotted when none is selected: the most recently heard.
inline constexpr int kPlottedWhenNoneSelected = 5;
// Points drawn for one tag at most (unless it has hundreds of breaks); a longer run is
// thinned to the lowest and highest sample of each of about half as many equal stretches
// of time, each segment keeping its ends.
inline constexpr qsizetype kMostPoints = 1200;

// A gap between two reports longer than this breaks the line: the time after which the
// tag tick calls a tag quiet.
inline constexpr std::int64_t kPlotBreakMs = kActiveSeconds * 1000;

struct PlotLine {
    std::int64_t tagId = 0;
    // The runs of reports without a break, in time order; x: ms since 1970 UTC, y: strength.
    std::vector<QList<QPointF>> segments;
    // All points, in time order.
    QList<QPointF> Points() const;
};

// The lines for `tags` (history indices, at most kMostPlotted are used) over the samples
// from `fromWallMs` to `toWallMs`, both included. A new segment starts where two
// consecutive samples lie more than kPlotBreakMs apart (the sample before the span counts,
// so a silence reaching into the span breaks there too); long segments are thinned.
std::vector<PlotLine> BuildPlotLines(const TagHistory& history,
                                     const std::vector<std::size_t>& tags, std::int64_t fromWallMs,
                                     std::int64_t toWallMs);

// The kPlottedWhenNoneSelected tags whose latest reports were accepted last, latest first.
std::vector<std::size_t> RecentlyHeard(const TagHistory& history);

class TagPlot final : public QWidget {
    Q_OBJECT
public:
    explicit TagPlot(QWidget* parent = nullptr);
    ~TagPlot() override;

    // Draws `lines` (the first kMostPlotted) over the span from `fromWallMs` to `toWallMs`.
    void Show(const std::vector<PlotLine>& lines, std::int64_t fromWallMs, std::int64_t toWallMs);

    // The time axis's labels, as QDateTime::toString writes them (default "HH:mm:ss").
    void SetTimeFormat(const QString& format);

    QChart* Chart() const noexcept { return m_chart; }
    // The lines as last shown.
    const std::vector<PlotLine>& Lines() const noexcept { return m_lines; }

private:
    class View;
    View* m_view = nullptr;
    QChart* m_chart = nullptr;
    QDateTimeAxis* m_time = nullptr;
    QValueAxis* m_strength = nullptr;
    // kMostPlotted, owned by the chart, shown while in use. They hold no points: they give
    // the legend its entries and the view the mapping to the axes, and the view draws
    // the lines, with their breaks, itself (a line series cannot break).
    QList<QLineSeries*> m_series;
    std::vector<PlotLine> m_lines;
    std::vector<std::int64_t> m_shownTags;
    // The axes' ranges as last set.
    int m_bottom = 0;
    int m_top = 0;
    int m_interval = 0;
    std::int64_t m_from = 0;
    std::int64_t m_to = 0;
};

}  // namespace veltora
