#include "tagview/tag_plot.h"

#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QLegend>
#include <QLineSeries>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <limits>

namespace veltora {
namespace {

// Thins `points` to the lowest and highest of each of kMostPoints / 2 equal stretches.
QList<QPointF> Thin(const QList<QPointF>& points, std::int64_t fromWallMs, std::int64_t toWallMs) {
    if (points.size() <= kMostPoints) return points;
    const qsizetype buckets = kMostPoints / 2;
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
        line.tagId = history.Stats(tag).tagId;
        history.ForEachSample(tag, [&](const TagSample& s) {
            if (s.wallMs >= fromWallMs && s.wallMs <= toWallMs) {
                line.points << QPointF(static_cast<double>(s.wallMs), s.strength);
            }
        });
        line.points = Thin(line.points, fromWallMs, toWallMs);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::size_t> RecentlyHeard(const TagHistory& history) {
    std::vector<std::size_t> tags(history.TagCount());
    for (std::size_t i = 0; i < tags.size(); ++i) tags[i] = i;
    const auto later = [&history](std::size_t a, std::size_t b) {
        return history.Stats(a).lastOrder > history.Stats(b).lastOrder;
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
        // One colour each, kept by its place among the plotted tags.
        static const QRgb kColours[kMostPlotted] = {0x1f77b4, 0xd62728, 0x2ca02c, 0xff7f0e,
                                                    0x9467bd, 0x8c564b, 0xe377c2, 0x17becf};
        QPen pen(QColor(kColours[i]), 1.5);
        series->setPen(pen);
        // Every series is attached once, before the chart is first shown, and hidden while
        // unused: a series attached to a chart on screen leaves its time axis blank.
        m_chart->addSeries(series);
        series->attachAxis(m_time);
        series->attachAxis(m_strength);
        series->setVisible(false);
        m_series << series;
    }

    m_view = new QChartView(m_chart, this);
    m_view->setObjectName(QStringLiteral("chvStrength"));
    m_view->setRenderHint(QPainter::Antialiasing);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
}

TagPlot::~TagPlot() = default;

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
        }
        m_shownTags = tags;
    }
    int lo = std::numeric_limits<int>::max();
    int hi = std::numeric_limits<int>::min();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        for (const QPointF& p : lines[i].points) {
            lo = std::min(lo, static_cast<int>(p.y()));
            hi = std::max(hi, static_cast<int>(p.y()));
        }
        QLineSeries* series = m_series[static_cast<qsizetype>(i)];
        if (series->points() != lines[i].points) series->replace(lines[i].points);
    }
    if (lo > hi) {
        lo = 0;
        hi = 100;
    }
    // Round numbers at both ends and between the ticks, kept until the data leave them:
    // each new range lays out the axis labels again.
    int interval = 1;
    for (const int nice : {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000}) {
        interval = nice;
        if ((hi - lo) / nice < 6) break;
    }
    const int top = (hi / interval + (hi % interval > 0 ? 1 : 0)) * interval;
    const int bottom = (lo / interval - (lo % interval < 0 ? 1 : 0)) * interval;
    if (bottom != m_bottom || top != m_top || interval != m_interval) {
        m_bottom = bottom;
        m_top = top == bottom ? top + interval : top;
        m_interval = interval;
        m_strength->setTickInterval(interval);
        m_strength->setRange(m_bottom, m_top);
    }
    if (fromWallMs != m_from || toWallMs != m_to) {
        m_from = fromWallMs;
        m_to = toWallMs;
        m_time->setRange(QDateTime::fromMSecsSinceEpoch(fromWallMs),
                         QDateTime::fromMSecsSinceEpoch(toWallMs));
    }
}

}  // namespace veltora
