#include "tagview/tag_plot.h"

#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPainter>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <limits>

namespace veltora {
namespace {

constexpr QRgb kColours[kMostPlotted] = {0x1f77b4, 0xd62728, 0x2ca02c, 0xff7f0e,
                                         0x9467bd, 0x8c564b, 0xe377c2, 0x17becf};

// Thins `points` to the lowest and highest of each of `buckets` equal stretches of the
// span, keeping its first and last points.
QList<QPointF> Thin(const QList<QPointF>& points, std::int64_t fromWallMs, std::int64_t toWallMs,
                    qsizetype buckets) {
    const double span = std::max<double>(1.0, static_cast<double>(toWallMs - fromWallMs) + 1.0);
    QList<QPointF> thinned;
    thinned.reserve(kMostPoints);
    qsizetype i = 0;
    while (i < points.size()) {
        const auto bucket =
            static_cast<qsizetype>((points[i].x() - static_cast<double>(fromWallMs)) / span *
                                   static_cast<double>(buckets));
        QPointF lo = points[i];
        QPointF hi = points[i];
        qsizetype j = i + 1;
        for (; j < points.size(); ++j) {
            const auto b =
                static_cast<qsizetype>((points[j].x() - static_cast<double>(fromWallMs)) / span *
                                       static_cast<double>(buckets));
            if (b != bucket) break;
            if (points[j].y() < lo.y()) lo = points[j];
            if (points[j].y() > hi.y()) hi = points[j];
        }
        if (lo.x() <= hi.x()) {
            thinned << lo;
            if (hi != lo) thinned << hi;
        } else {
            thinned << hi << lo;
        }
        i = j;
    }
    // Its ends stay where they are, so a break in the line is as long as the silence.
    if (thinned.front() != points.front()) thinned.prepend(points.front());
    if (thinned.back() != points.back()) thinned << points.back();
    return thinned;
}

}  // namespace

std::vector<PlotLine> BuildPlotLines(const TagHistory& history,
                                     const std::vector<std::size_t>& tags, std::int64_t fromWallMs,
                                     std::int64_t toWallMs) {
    std::vector<PlotLine> lines;
    for (const std::size_t tag : tags) {
        if (lines.size() == static_cast<std::size_t>(kMostPlotted)) break;
        if (tag >= history.TagCount()) continue;
        PlotLine line;
        line.tagId = history.TagId(tag);
        qsizetype total = 0;
        std::int64_t previousMs = 0;
        history.ForEachSample(tag, [&](const TagSample& s) {
            if (s.wallMs < fromWallMs || s.wallMs > toWallMs) return;
            if (line.segments.empty() || s.wallMs - previousMs > kPlotBreakMs) {
                line.segments.emplace_back();
            }
            line.segments.back() << QPointF(static_cast<double>(s.wallMs), s.strength);
            previousMs = s.wallMs;
            ++total;
        });
        if (total > kMostPoints) {
            // Two points a stretch, and room for each segment's ends: within kMostPoints
            // unless there are hundreds of breaks, all of which are kept.
            const auto ends = 2 * static_cast<qsizetype>(line.segments.size());
            const qsizetype buckets = std::max<qsizetype>(1, (kMostPoints - ends) / 2);
            for (QList<QPointF>& segment : line.segments) {
                segment = Thin(segment, fromWallMs, toWallMs, buckets);
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

QList<QPointF> PlotLine::Points() const {
    QList<QPointF> all;
    for (const QList<QPointF>& segment : segments) all += segment;
    return all;
}

// Draws the plotted lines over the chart, each segment apart, and a report with no
// neighbour within the break time as a dot.
class TagPlot::View final : public QChartView {
public:
    View(QChart* chart, const TagPlot& plot, QWidget* parent)
        : QChartView(chart, parent), m_plot(plot) {}

protected:
    void drawForeground(QPainter* painter, const QRectF& rect) override {
        QChartView::drawForeground(painter, rect);
        QChart* c = chart();
        const QRectF area = c->mapRectToScene(c->plotArea());
        painter->save();
        painter->setClipRect(area);
        painter->setRenderHint(QPainter::Antialiasing);
        const std::vector<PlotLine>& lines = m_plot.m_lines;
        for (std::size_t i = 0;
             i < lines.size() && i < static_cast<std::size_t>(m_plot.m_series.size()); ++i) {
            QLineSeries* series = m_plot.m_series[static_cast<qsizetype>(i)];
            const QColor colour(kColours[i]);
            painter->setPen(QPen(colour, 1.5));
            painter->setBrush(colour);
            for (const QList<QPointF>& segment : lines[i].segments) {
                QPolygonF polygon;
                polygon.reserve(segment.size());
                for (const QPointF& p : segment) {
                    polygon << c->mapToScene(c->mapToPosition(p, series));
                }
                if (polygon.size() == 1) {
                    painter->drawEllipse(polygon.front(), 2.0, 2.0);
                } else {
                    painter->drawPolyline(polygon);
                }
            }
        }
        painter->restore();
    }

private:
    const TagPlot& m_plot;
};

std::vector<std::size_t> RecentlyHeard(const TagHistory& history) {
    std::vector<std::size_t> tags(history.TagCount());
    for (std::size_t i = 0; i < tags.size(); ++i) tags[i] = i;
    const auto later = [&history](std::size_t a, std::size_t b) {
        return history.LastOrder(a) > history.LastOrder(b);
    };
    const std::size_t n = std::min<std::size_t>(tags.size(), kPlottedWhenNoneSelected);
    std::partial_sort(tags.begin(), tags.begin() + static_cast<std::ptrdiff_t>(n), tags.end(),
                      later);
    tags.resize(n);
    return tags;
}

TagPlot::TagPlot(QWidget* parent) : QWidget(parent) {
    m_chart = new QChart();
    m_chart->legend()->setAlignment(Qt::AlignRight);
    m_chart->setMargins(QMargins(4, 4, 4, 4));
    m_time = new QDateTimeAxis(m_chart);
    m_time->setFormat(QStringLiteral("HH:mm:ss"));
    m_time->setTitleText(QStringLiteral("Local time"));
    m_strength = new QValueAxis(m_chart);
    m_strength->setTitleText(QStringLiteral("Strength"));
    m_strength->setLabelFormat(QStringLiteral("%d"));
    m_strength->setTickType(QValueAxis::TicksDynamic);
    m_strength->setTickAnchor(0);
    m_chart->addAxis(m_time, Qt::AlignBottom);
    m_chart->addAxis(m_strength, Qt::AlignLeft);
    for (int i = 0; i < kMostPlotted; ++i) {
        auto* series = new QLineSeries();
        // One colour each, kept by its place among the plotted tags. The series hold no
        // points: the view draws the lines, with their breaks.
        series->setPen(QPen(Qt::transparent));
        // Every series is attached once, before the chart is first shown, and hidden while
        // unused: a series attached to a chart on screen leaves its time axis blank.
        m_chart->addSeries(series);
        series->attachAxis(m_time);
        series->attachAxis(m_strength);
        series->setVisible(false);
        m_series << series;
    }

    for (int i = 0; i < kMostPlotted; ++i) {
        for (QLegendMarker* marker : m_chart->legend()->markers(m_series[i])) {
            marker->setBrush(QColor(kColours[i]));
            marker->setPen(QPen(QColor(kColours[i])));
        }
    }
    m_view = new View(m_chart, *this, this);
    m_view->setObjectName(QStringLiteral("chvStrength"));
    m_view->setRenderHint(QPainter::Antialiasing);
    // The plot does nothing with keys, and a chart draws no focus: no stop for Tab.
    m_view->setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
}

TagPlot::~TagPlot() = default;

void TagPlot::SetTimeFormat(const QString& format) {
    m_time->setFormat(format);
}

void TagPlot::Show(const std::vector<PlotLine>& lines, std::int64_t fromWallMs,
                   std::int64_t toWallMs) {
    std::vector<std::int64_t> tags;
    for (const PlotLine& line : lines) tags.push_back(line.tagId);
    if (tags != m_shownTags) {
        for (qsizetype i = 0; i < m_series.size(); ++i) {
            QLineSeries* series = m_series[i];
            const bool used = static_cast<std::size_t>(i) < lines.size();
            series->setName(used ? QString::number(lines[static_cast<std::size_t>(i)].tagId)
                                 : QString());
            if (!used) series->clear();
            series->setVisible(used);
            for (QLegendMarker* marker : m_chart->legend()->markers(series)) {
                marker->setBrush(QColor(kColours[i]));
                marker->setPen(QPen(QColor(kColours[i])));
            }
        }
        m_shownTags = tags;
    }
    int lo = std::numeric_limits<int>::max();
    int hi = std::numeric_limits<int>::min();
    for (const PlotLine& line : lines) {
        for (const QList<QPointF>& segment : line.segments) {
            for (const QPointF& p : segment) {
                lo = std::min(lo, static_cast<int>(std::floor(p.y())));
                hi = std::max(hi, static_cast<int>(std::ceil(p.y())));
            }
        }
    }
    m_lines = lines;
    // Only the plot area: the legend, titles and margins around it are drawn antialiased
    // too, and stay as they are.
    m_chart->scene()->update(m_chart->mapRectToScene(m_chart->plotArea()));
    if (lo > hi) {
        lo = 0;
        hi = 100;
    }
    // Round numbers at both ends and between the ticks, kept until the data leave them:
    // each new range lays out the axis labels again.
    // No more ticks than leave each label twice its height: a short plot (a small screen,
    // a large scale) shows its numbers rather than "...".
    const int most = std::clamp(
        static_cast<int>(m_chart->plotArea().height() / (2.0 * fontMetrics().height())), 2, 6);
    int interval = 1;
    for (const int nice : {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000}) {
        interval = nice;
        if ((hi - lo) / nice < most) break;
    }
    const int top = (hi / interval + (hi % interval > 0 ? 1 : 0)) * interval;
    const int bottom = (lo / interval - (lo % interval < 0 ? 1 : 0)) * interval;
    if (bottom != m_bottom || top != m_top || interval != m_interval) {
        m_bottom = bottom;
        m_top = top == bottom ? top + interval : top;
        m_interval = interval;
        m_strength->setTickInterval(interval);
        m_strength->setRange(m_bottom, m_top);
        // New labels on the strength axis lie outside the plot area: the whole view is drawn
        // again, or the old labels stay beside the new ones. Rare, as the range is kept.
        m_view->viewport()->update();
    }
    if (fromWallMs != m_from || toWallMs != m_to) {
        m_from = fromWallMs;
        m_to = toWallMs;
        m_time->setRange(QDateTime::fromMSecsSinceEpoch(fromWallMs),
                         QDateTime::fromMSecsSinceEpoch(toWallMs));
    }
}

}  // namespace veltora
