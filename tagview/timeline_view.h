#pragma once
// The History tab's presence timeline: one row per tag (its name and ID on the left),
// its visits as bars, the link's outages shaded across every row, the time on an axis
// above. The wheel zooms around the pointer, dragging or the scroll bar moves in time,
// hovering a bar tells the visit, and clicking a row picks its tag. It draws the Timeline
// it is given and never reads the file itself.

#include <QAbstractScrollArea>
#include <cstdint>

#include "tagview/history_timeline.h"

namespace veltora {

class TagNames;

class TimelineView final : public QAbstractScrollArea {
    Q_OBJECT
public:
    // The narrowest and widest span shown.
    static constexpr std::int64_t kMinSpanMs = 5LL * 60 * 1000;
    static constexpr std::int64_t kMaxSpanMs = 62LL * 24 * 3600 * 1000;
    // How far back the scroll bar reaches from now.
    static constexpr std::int64_t kReachMs = 400LL * 24 * 3600 * 1000;

    explicit TimelineView(QWidget* parent = nullptr);

    // What to draw; the names may be null. Both must outlive the view or be replaced.
    void SetTimeline(const Timeline* timeline, const TagNames* names);
    // The span shown, [fromMs, toMs); `nowMs` ends the scroll bar's reach.
    void SetSpan(std::int64_t fromMs, std::int64_t toMs, std::int64_t nowMs);
    std::int64_t FromMs() const noexcept { return m_fromMs; }
    std::int64_t ToMs() const noexcept { return m_toMs; }

    // Zooms by `factor` (above 1 widens) around time `atMs`, within the spans allowed.
    void Zoom(double factor, std::int64_t atMs);
    // Moves the span by `ms` (later when positive), never past now.
    void Pan(std::int64_t ms);

    // The tag whose row is marked as picked (-1: none).
    void SetPicked(std::int64_t tag);

    // The time under x in the viewport, and the tag row under y (-1 when none).
    std::int64_t TimeAt(int x) const;
    int RowAt(int y) const;
    int RowHeight() const noexcept { return m_rowHeight; }
    int LabelWidth() const noexcept { return m_labelWidth; }

    // Paints everything once into an image the viewport's size and returns its time in ms
    // (for the measure script; the screen's own paint is the same code).
    double PaintOnceMs();

signals:
    // The span changed by the user (wheel, drag, scroll bar, keys).
    void spanChanged(std::int64_t fromMs, std::int64_t toMs);
    // A tag row was clicked.
    void tagPicked(std::int64_t tag);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void Paint(QPainter& painter, const QRect& area);
    void UpdateBars();
    void SetSpanByUser(std::int64_t fromMs, std::int64_t toMs);
    int BarsLeft() const noexcept { return m_labelWidth; }
    int BarsWidth() const;

    const Timeline* m_timeline = nullptr;
    const TagNames* m_names = nullptr;
    std::int64_t m_fromMs = 0;
    std::int64_t m_toMs = 3600 * 1000;
    std::int64_t m_nowMs = 3600 * 1000;
    int m_rowHeight = 18;
    int m_axisHeight = 22;
    int m_labelWidth = 190;
    bool m_dragging = false;
    bool m_dragged = false;
    int m_dragX = 0;
    std::int64_t m_dragFromMs = 0;
    bool m_settingBars = false;
    std::int64_t m_picked = -1;
};

}  // namespace veltora
