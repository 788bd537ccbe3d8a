#include "window/summary_label.h"

#include <QEvent>
#include <QFontMetrics>

namespace veltora {

SummaryLabel::SummaryLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
}

QSize SummaryLabel::sizeHint() const {
    if (!m_hint.isValid() || m_measured != text()) {
        // As QLabel measures plain text: its bounding box on a generous page, without the
        // centring flags (whose halving only adds rounding), tabs expanded, plus margins.
        const int flags = static_cast<int>(alignment() & ~(Qt::AlignVCenter | Qt::AlignHCenter)) |
                          Qt::TextExpandTabs;
        const QRect box = fontMetrics().boundingRect(0, 0, 2000, 2000, flags, text());
        const QMargins margins = contentsMargins();
        const QSize extra(2 * margin() + margins.left() + margins.right(),
                          2 * margin() + margins.top() + margins.bottom());
        m_hint = (box.size() + extra).expandedTo(minimumSize());
        m_measured = text();
    }
    return m_hint;
}

void SummaryLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        m_hint = QSize();
    }
    QLabel::changeEvent(event);
}

}  // namespace veltora
