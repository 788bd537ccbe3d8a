#include "window/pane_frame.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QStyleOptionGroupBox>
#include <QStylePainter>

namespace veltora {

PaneFrame::PaneFrame(const QString& title, QWidget* parent) : QGroupBox(title, parent) {
    Redraw();
}

void PaneFrame::Redraw() {
    m_drawn = QPixmap();
    // Decided before a paint, not during one: the paint that follows a change must already
    // have the parent's background drawn beneath it if the pane is no longer opaque.
    setAttribute(Qt::WA_OpaquePaintEvent, ParentFill().isValid());
}

QColor PaneFrame::ParentFill() const {
    const QWidget* parent = parentWidget();
    if (parent == nullptr || !(parent->isWindow() || parent->autoFillBackground())) return {};
    const QBrush brush = parent->palette().brush(parent->backgroundRole());
    if (brush.style() != Qt::SolidPattern || !brush.isOpaque()) return {};
    return brush.color();
}

void PaneFrame::paintEvent(QPaintEvent* event) {
    const qreal ratio = devicePixelRatioF();
    // setTitle is not virtual and sends no event: the title is compared instead.
    if (m_drawn.isNull() || m_drawn.deviceIndependentSize() != QSizeF(size()) ||
        m_drawnTitle != title()) {
        m_drawnTitle = title();
        m_drawn = QPixmap(size() * ratio);
        m_drawn.setDevicePixelRatio(ratio);
        const QColor fill = ParentFill();
        if (!fill.isValid() && testAttribute(Qt::WA_OpaquePaintEvent)) {
            // The parent's background changed without telling its children: show it again.
            setAttribute(Qt::WA_OpaquePaintEvent, false);
            update();
        }
        m_drawn.fill(testAttribute(Qt::WA_OpaquePaintEvent) ? fill : QColor(Qt::transparent));
        // What QGroupBox::paintEvent does, into the pixmap.
        QStylePainter painter(&m_drawn, this);
        QStyleOptionGroupBox option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_GroupBox, option);
    }
    QPainter painter(this);
    const QRect area = event->rect();
    if (testAttribute(Qt::WA_OpaquePaintEvent))
        painter.setCompositionMode(QPainter::CompositionMode_Source);
    if (m_drawn.devicePixelRatio() == 1) {
        // Whole pixels: a plain copy rather than a scaled one.
        painter.drawPixmap(area.topLeft(), m_drawn, area);
    } else {
        painter.drawPixmap(area, m_drawn,
                           QRectF(area.topLeft() * ratio, QSizeF(area.size()) * ratio));
    }
}

void PaneFrame::changeEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::FontChange:
        case QEvent::PaletteChange:
        case QEvent::StyleChange:
        case QEvent::EnabledChange:
        case QEvent::LayoutDirectionChange:
        case QEvent::ActivationChange:
        case QEvent::ParentChange:
            Redraw();
            break;
        default:
            break;
    }
    QGroupBox::changeEvent(event);
}

void PaneFrame::resizeEvent(QResizeEvent* event) {
    m_drawn = QPixmap();
    QGroupBox::resizeEvent(event);
}

}  // namespace veltora
