#include "window/pane_frame.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QStyleOptionGroupBox>
#include <QStylePainter>

namespace veltora {

PaneFrame::PaneFrame(const QString& title, QWidget* parent) : QGroupBox(title, parent) {}

void PaneFrame::paintEvent(QPaintEvent* event) {
    const qreal ratio = devicePixelRatioF();
    // setTitle is not virtual and sends no event: the title is compared instead.
    if (m_drawn.isNull() || m_drawn.deviceIndependentSize() != QSizeF(size()) ||
        m_drawnTitle != title()) {
        m_drawnTitle = title();
        m_drawn = QPixmap(size() * ratio);
        m_drawn.setDevicePixelRatio(ratio);
        m_drawn.fill(Qt::transparent);
        // What QGroupBox::paintEvent does, into the pixmap.
        QStylePainter painter(&m_drawn, this);
        QStyleOptionGroupBox option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_GroupBox, option);
    }
    QPainter painter(this);
    const QRect area = event->rect();
    painter.drawPixmap(area, m_drawn, QRectF(area.topLeft() * ratio, QSizeF(area.size()) * ratio));
}

void PaneFrame::changeEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::FontChange:
        case QEvent::PaletteChange:
        case QEvent::StyleChange:
        case QEvent::EnabledChange:
        case QEvent::LayoutDirectionChange:
        case QEvent::ActivationChange:
            m_drawn = QPixmap();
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
