#pragma once
// The tag view's plot: the strength of up to eight tags over the last 1, 10 or 60
// minutes, time on the x axis in local clock time.

#include <QList>
#include <QPointF>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "session/tag_history.h"

class QChart;
class QChartView;
class QDateTimeAxis;
class QLineSeries;
class QValueAxis;

namespace veltora {

inline constexpr int kMostPlotted = 8;
// Tags plotted when none is selected: the most recently heard.
inline constexpr int kPlottedWhenNoneSelected = 5;
// Points drawn for one tag at most; a longer run is thinned to the lowest and highest
// sample of each of half as many equal stretches of time.
inline constexpr qsizetype kMostPoints = 1200;

struct PlotLine {
    std::int64_t tagId = 0;
    QList<QPointF> points;  // x: ms since 1970 UTC, y: strength; in time order
};

// The lines for `tags` (history indices, at most kMostPlotted are used) over the samples
// from `fromWallMs` to `toWallMs`, both included.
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

    QChart* Chart() const noexcept { return m_chart; }

private:
    QChartView* m_view = nullptr;
    QChart* m_chart = nullptr;
    QDateTimeAxis* m_time = nullptr;
    QValueAxis* m_strength = nullptr;
    QList<QLineSeries*> m_series;  // kMostPlotted, owned by the chart, shown while in use
    std::vector<std::int64_t> m_shownTags;
    // The axes' ranges as last set.
    int m_bottom = 0;
    int m_top = 0;
    int m_interval = 0;
    std::int64_t m_from = 0;
    std::int64_t m_to = 0;
};

}  // namespace veltora
