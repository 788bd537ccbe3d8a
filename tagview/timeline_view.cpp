/*
 * Draws tag visits as bars, one row per tag, under a local time axis, and turns wheel, drag, key
 * and scroll bar input into changes of the visible span. Those changes go through SetSpanByUser,
 * which applies the limits and emits spanChanged; SetSpan is the caller's way in and emits
 * nothing. Both then have UpdateBars copy the span into the scroll bars, with m_settingBars
 * keeping that from coming back as input. Painting and hit tests share the same geometry: label
 * width, axis height, row height and the vertical bar's value.
 */
#include "tagview/timeline_view.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "names/tag_names.h"

namespace veltora {
namespace {

constexpr std::int64_t kMinute = 60 * 1000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;
// Must stay in ascending order: Paint takes the first step that is wide enough.
constexpr std::int64_t kSteps[] = {kMinute, 5 * kMinute, 10 * kMinute, 15 * kMinute, 30 * kMinute,
                                   kHour,   2 * kHour,   3 * kHour,    6 * kHour,    12 * kHour,
                                   kDay,    2 * kDay,    7 * kDay};
// The scroll bar counts minutes, so that a year fits its int.
constexpr std::int64_t kBarUnitMs = kMinute;

}  // namespace

TimelineView::TimelineView(QWidget* parent) : QAbstractScrollArea(parent) {
    setObjectName(QStringLiteral("tmlPresence"));
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setMouseTracking(true);
    m_rowHeight = fontMetrics().height() + 4;
    m_axisHeight = fontMetrics().height() + 8;
    // The sample text only sets the column's width; Paint shortens longer titles to fit it.
    m_labelWidth =
        fontMetrics().horizontalAdvance(QStringLiteral("Front door keys (0000000000)")) + 12;
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    verticalScrollBar()->setSingleStep(m_rowHeight);
}

// Only the pointers are kept, so both objects must stay valid while the view can paint. Call it
// again when the number of rows changes, because the vertical range is worked out here. With a
// null timeline just the axis is drawn.
void TimelineView::SetTimeline(const Timeline* timeline, const TagNames* names) {
    m_timeline = timeline;
    m_names = names;
    UpdateBars();
    viewport()->update();
}

void TimelineView::SetPicked(std::int64_t tag) {
    m_picked = tag;
    viewport()->update();
}

// Enforces the shortest span but neither the longest nor the limits around now. The time given
// here as now is the one that user changes are later limited against.
void TimelineView::SetSpan(std::int64_t fromMs, std::int64_t toMs, std::int64_t nowMs) {
    m_nowMs = nowMs;
    m_fromMs = fromMs;
    m_toMs = std::max(toMs, fromMs + kMinSpanMs);
    UpdateBars();
    viewport()->update();
}

// Limits the length first, measured from fromMs, then shifts the span without changing that
// length. With now at 12:00, a request for 11:30 to 12:30 has its end cut to 12:03 (60 / 20 = 3
// minutes) and so becomes 11:03 to 12:03.
void TimelineView::SetSpanByUser(std::int64_t fromMs, std::int64_t toMs) {
    const std::int64_t span = std::clamp(toMs - fromMs, kMinSpanMs, kMaxSpanMs);
    // Never past now by more than a twentieth of the span (so now shows at the right edge),
    // never before the scroll bar's reach.
    toMs = std::min(fromMs + span, m_nowMs + span / 20);
    toMs = std::max(toMs, m_nowMs - kReachMs + span);
    fromMs = toMs - span;
    // A move against a limit ends here, without a repaint or a signal.
    if (fromMs == m_fromMs && toMs == m_toMs) return;
    m_fromMs = fromMs;
    m_toMs = toMs;
    UpdateBars();
    viewport()->update();
    emit spanChanged(m_fromMs, m_toMs);
}

// Scales the distances from atMs to both edges, so that time keeps its place on screen unless a
// limit shifts the span. For 10:00 to 11:00 with atMs at 10:15, a factor of 0.8 turns 15 and 45
// minutes into 12 and 36, giving 10:03 to 10:51.
void TimelineView::Zoom(double factor, std::int64_t atMs) {
    const double from = static_cast<double>(atMs - m_fromMs) * factor;
    const double to = static_cast<double>(m_toMs - atMs) * factor;
    SetSpanByUser(atMs - static_cast<std::int64_t>(from), atMs + static_cast<std::int64_t>(to));
}

void TimelineView::Pan(std::int64_t ms) {
    SetSpanByUser(m_fromMs + ms, m_toMs + ms);
}

// At least 1, because TimeAt and the drag and tooltip code divide by it, even in a window narrower
// than the labels.
int TimelineView::BarsWidth() const {
    return std::max(1, viewport()->width() - m_labelWidth);
}

std::int64_t TimelineView::TimeAt(int x) const {
    const double f = static_cast<double>(x - BarsLeft()) / static_cast<double>(BarsWidth());
    return m_fromMs + static_cast<std::int64_t>(f * static_cast<double>(m_toMs - m_fromMs));
}

// Gives -1 on the axis, below the last row and without a timeline. With an axis of 24, rows of 20
// and the bar at 30, y = 50 gives (50 - 24 + 30) / 20 = row 2.
int TimelineView::RowAt(int y) const {
    if (m_timeline == nullptr || y < m_axisHeight) return -1;
    const int row = (y - m_axisHeight + verticalScrollBar()->value()) / m_rowHeight;
    return row < static_cast<int>(m_timeline->rows.size()) ? row : -1;
}

void TimelineView::UpdateBars() {
    // Setting a range or value can call scrollContentsBy at once. Without this flag the bar's
    // value, cut to whole minutes, would be written back and shift the span.
    m_settingBars = true;
    const int rows = m_timeline != nullptr ? static_cast<int>(m_timeline->rows.size()) : 0;
    const int shown = std::max(0, viewport()->height() - m_axisHeight);
    verticalScrollBar()->setRange(0, std::max(0, rows * m_rowHeight - shown));
    verticalScrollBar()->setPageStep(std::max(m_rowHeight, shown));
    const std::int64_t span = m_toMs - m_fromMs;
    const std::int64_t reachFrom = m_nowMs - kReachMs;
    QScrollBar* bar = horizontalScrollBar();
    // The bar's value is the span's start in minutes after now - kReachMs. The range ends where
    // the span's end reaches its limit past now: for 60 minutes, 57 minutes short of the full
    // reach.
    bar->setRange(0, static_cast<int>((kReachMs + span / 20 - span) / kBarUnitMs));
    bar->setPageStep(static_cast<int>(span / kBarUnitMs));
    bar->setSingleStep(std::max(1, static_cast<int>(span / 10 / kBarUnitMs)));
    bar->setValue(static_cast<int>((m_fromMs - reachFrom) / kBarUnitMs));
    m_settingBars = false;
}

void TimelineView::scrollContentsBy(int dx, int dy) {
    (void)dy;
    if (m_settingBars) return;
    if (dx != 0) {
        // The reverse of the value set in UpdateBars. Vertical scrolling changes no member, since
        // Paint and RowAt read that bar directly, so a repaint is enough.
        const std::int64_t from =
            m_nowMs - kReachMs + std::int64_t{horizontalScrollBar()->value()} * kBarUnitMs;
        SetSpanByUser(from, from + (m_toMs - m_fromMs));
    }
    viewport()->update();
}

void TimelineView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    UpdateBars();
}

void TimelineView::paintEvent(QPaintEvent* event) {
    (void)event;
    QPainter painter(viewport());
    Paint(painter, viewport()->rect());
}

// Times one full Paint into an off-screen image of the viewport's size. The image needs no
// clearing, as Paint fills the whole area first.
double TimelineView::PaintOnceMs() {
    QImage image(viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    QElapsedTimer timer;
    timer.start();
    QPainter painter(&image);
    Paint(painter, image.rect());
    painter.end();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

void TimelineView::Paint(QPainter& painter, const QRect& area) {
    const QPalette& pal = palette();
    painter.fillRect(area, pal.base());
    const int left = BarsLeft();
    const int width = BarsWidth();
    // Times outside the span give positions outside the bars, so callers must clip or skip them.
    const auto xOf = [&](std::int64_t ms) {
        return left + static_cast<int>(static_cast<double>(ms - m_fromMs) * width /
                                       static_cast<double>(m_toMs - m_fromMs));
    };

    // Outages of the link across every row: the reader could not hear then.
    if (m_timeline != nullptr) {
        const QColor outage(200, 60, 60, 60);
        for (const auto& [began, ended] : m_timeline->outages) {
            if (ended <= m_fromMs || began >= m_toMs) continue;
            const int x0 = std::max(left, xOf(began));
            // At least one pixel wide, so that an outage too short for the scale still shows.
            const int x1 = std::max(x0 + 1, std::min(left + width, xOf(ended)));
            painter.fillRect(QRect(x0, m_axisHeight, x1 - x0, area.height() - m_axisHeight),
                             QBrush(outage, Qt::BDiagPattern));
            painter.fillRect(QRect(x0, m_axisHeight, x1 - x0, area.height() - m_axisHeight),
                             QColor(200, 60, 60, 30));
        }
    }

    // The time axis: round local times, about every 110 pixels at least.
    const std::int64_t span = m_toMs - m_fromMs;
    // The longest step stands if none is wide enough. At 1000 pixels for 24 hours, 2 hours take 83
    // pixels and 3 hours 125, so the step is 3 hours.
    std::int64_t step = kSteps[std::size(kSteps) - 1];
    for (const std::int64_t s : kSteps) {
        if (static_cast<double>(s) * width / static_cast<double>(span) >= 110) {
            step = s;
            break;
        }
    }
    // Rounding is done in local time, or ticks would fall on round UTC hours. At UTC+2 with 6-hour
    // steps, a left edge at 09:30 local gives a first tick at 12:00 local, 10:00 UTC. The + 1 puts
    // it after the edge, even when the edge is itself on a step.
    const std::int64_t offset =
        std::int64_t{QDateTime::fromMSecsSinceEpoch(m_fromMs).offsetFromUtc()} * 1000;
    std::int64_t tick = ((m_fromMs + offset) / step + 1) * step - offset;
    const QColor grid = pal.mid().color();
    painter.setPen(pal.text().color());
    painter.drawLine(left, m_axisHeight - 1, left + width, m_axisHeight - 1);
    for (; tick < m_toMs; tick += step) {
        const int x = xOf(tick);
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(tick);
        // Midnight shows the date and a solid line even at hourly steps, so days can be told
        // apart.
        const bool midnight = at.time().hour() == 0 && at.time().minute() == 0;
        const QString label = step >= kDay || midnight ? at.toString(QStringLiteral("ddd d MMM"))
                                                       : at.toString(QStringLiteral("HH:mm"));
        painter.setPen(QPen(grid, 1, midnight ? Qt::SolidLine : Qt::DotLine));
        painter.drawLine(x, m_axisHeight, x, area.height());
        painter.setPen(pal.text().color());
        painter.drawText(QRect(x + 3, 0, 200, m_axisHeight), Qt::AlignVCenter | Qt::AlignLeft,
                         label);
    }
    // Now, when it is in view.
    if (m_nowMs >= m_fromMs && m_nowMs < m_toMs) {
        painter.setPen(QPen(pal.highlight().color(), 1, Qt::DashLine));
        painter.drawLine(xOf(m_nowMs), 0, xOf(m_nowMs), area.height());
    }

    if (m_timeline == nullptr) return;
    const int first = verticalScrollBar()->value() / m_rowHeight;
    const int rows = static_cast<int>(m_timeline->rows.size());
    // A partly scrolled first row begins above the axis's lower edge; the clip keeps it off the
    // time labels.
    painter.setClipRect(QRect(0, m_axisHeight, area.width(), area.height() - m_axisHeight));
    const QColor bar = pal.highlight().color();
    const QColor unheard(230, 150, 40);
    for (int r = first; r < rows; ++r) {
        const int y = m_axisHeight + r * m_rowHeight - verticalScrollBar()->value();
        if (y >= area.height()) break;
        const TimelineRow& row = m_timeline->rows[static_cast<std::size_t>(r)];
        if (row.tag == m_picked) {
            QColor picked = pal.highlight().color();
            picked.setAlpha(50);
            painter.fillRect(QRect(0, y, area.width(), m_rowHeight), picked);
        } else if (r % 2 == 1) {
            painter.fillRect(QRect(0, y, area.width(), m_rowHeight), pal.alternateBase());
        }
        painter.setPen(pal.text().color());
        painter.drawText(QRect(4, y, m_labelWidth - 8, m_rowHeight),
                         Qt::AlignVCenter | Qt::AlignLeft,
                         painter.fontMetrics().elidedText(TagTitle(row.tag, m_names),
                                                          Qt::ElideMiddle, m_labelWidth - 8));
        // Only its top and height matter; the width is unused.
        const QRect barRow(0, y + 3, 0, m_rowHeight - 6);
        for (const BarSpan& s : BarSpans(row, m_fromMs, m_toMs, left, width)) {
            painter.fillRect(QRect(s.x0, barRow.top(), s.x1 - s.x0, barRow.height()), bar);
        }
        // A visit the link's outage cut into is marked along its bottom edge.
        for (const VisitRow& visit : row.visits) {
            if (!visit.unheard || visit.lastMs < m_fromMs || visit.arrivedMs >= m_toMs) continue;
            const int x0 = std::max(left, xOf(visit.arrivedMs));
            const int x1 = std::max(x0 + 1, std::min(left + width, xOf(visit.lastMs)));
            // Drawn after the bars so that it stays visible on them. QRect's bottom() is the last
            // pixel row inside, so starting one above it covers the bar's lowest two.
            painter.fillRect(QRect(x0, barRow.bottom() - 1, x1 - x0, 2), unheard);
        }
    }
    painter.setClipping(false);
    painter.setPen(grid);
    painter.drawLine(m_labelWidth - 1, 0, m_labelWidth - 1, area.height());
}

void TimelineView::wheelEvent(QWheelEvent* event) {
    const QPoint delta = event->angleDelta();
    if (event->modifiers() & Qt::ShiftModifier) {
        // Shift and the wheel scroll the rows.
        verticalScrollBar()->setValue(verticalScrollBar()->value() - delta.y() / 2);
    } else if (delta.x() != 0 && std::abs(delta.x()) > std::abs(delta.y())) {
        // 120 units move the span by a tenth, as an arrow key does.
        Pan(-delta.x() * (m_toMs - m_fromMs) / 1200);
    } else if (delta.y() != 0) {
        // One notch (120) zooms in or out by a quarter.
        Zoom(std::pow(1.25, -delta.y() / 120.0), TimeAt(static_cast<int>(event->position().x())));
    }
    event->accept();
}

void TimelineView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
    m_dragging = true;
    m_dragged = false;
    m_dragX = static_cast<int>(event->position().x());
    // Moves are measured from this start, not from the previous move, so rounding does not build
    // up during a drag.
    m_dragFromMs = m_fromMs;
}

void TimelineView::mouseMoveEvent(QMouseEvent* event) {
    const int x = static_cast<int>(event->position().x());
    // Up to three pixels of jitter still count as a click.
    if (m_dragging && std::abs(x - m_dragX) > 3) {
        m_dragged = true;
        viewport()->setCursor(Qt::ClosedHandCursor);
        // The content follows the pointer: with 60 minutes over 600 pixels, dragging 50 pixels to
        // the right moves the span 5 minutes back.
        const std::int64_t moved =
            static_cast<std::int64_t>(static_cast<double>(m_dragX - x) *
                                      static_cast<double>(m_toMs - m_fromMs) / BarsWidth());
        SetSpanByUser(m_dragFromMs + moved, m_dragFromMs + moved + (m_toMs - m_fromMs));
    }
}

void TimelineView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mouseReleaseEvent(event);
    viewport()->unsetCursor();
    const bool click = m_dragging && !m_dragged;
    m_dragging = false;
    if (!click) return;
    const int row = RowAt(static_cast<int>(event->position().y()));
    // The highlight does not change here; that takes a call to SetPicked.
    if (row >= 0) emit tagPicked(m_timeline->rows[static_cast<std::size_t>(row)].tag);
}

void TimelineView::keyPressEvent(QKeyEvent* event) {
    const std::int64_t span = m_toMs - m_fromMs;
    switch (event->key()) {
        case Qt::Key_Left:
            Pan(-span / 10);
            break;
        case Qt::Key_Right:
            Pan(span / 10);
            break;
        case Qt::Key_Plus:
        case Qt::Key_Equal:
            // 0.8 and 1.25 are reciprocals, so the two keys undo each other around the span's
            // middle.
            Zoom(0.8, m_fromMs + span / 2);
            break;
        case Qt::Key_Minus:
            Zoom(1.25, m_fromMs + span / 2);
            break;
        default:
            QAbstractScrollArea::keyPressEvent(event);
    }
}

bool TimelineView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip && m_timeline != nullptr) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int row = RowAt(help->pos().y());
        const VisitRow* visit = nullptr;
        if (row >= 0 && help->pos().x() >= BarsLeft()) {
            // Within three pixels of a bar counts as on it: a short visit is a pixel wide.
            const std::int64_t slack = 3 * (m_toMs - m_fromMs) / BarsWidth();
            visit = VisitAt(m_timeline->rows[static_cast<std::size_t>(row)],
                            TimeAt(help->pos().x()), slack);
        }
        if (visit != nullptr) {
            QToolTip::showText(help->globalPos(), VisitTip(*visit, TagTitle(visit->tag, m_names)),
                               viewport());
        } else {
            // Takes down a tip left from a bar the pointer has since moved off.
            QToolTip::hideText();
        }
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

}  // namespace veltora
