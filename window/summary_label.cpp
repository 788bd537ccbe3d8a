#include "window/summary_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <algorithm>
#include <cmath>

namespace veltora {

SummaryLabel::SummaryLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
}

namespace {

// Whether `text` holds only printable ASCII and line ends, which the label's own font
// draws without help from fallback fonts: its lines are then all of one height.
// Its lines end in CR LF or LF (the last in neither), and none ends in blanks, whose
// width a line of its own counts and a line of a longer text does not.
bool PlainAscii(const QString& text) {
    QChar before;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        if (u == u'\r' && (i + 1 == text.size() || text[i + 1] != QLatin1Char('\n'))) {
            return false;
        }
        if (u == u'\n' && before == QLatin1Char(' ')) return false;
        if ((u < 0x20 || u > 0x7E) && u != u'\r' && u != u'\n') return false;
        if (u != u'\r') before = text[i];
    }
    return before != QLatin1Char(' ');
}

}  // namespace

QSize SummaryLabel::sizeHint() const {
    if (!m_hint.isValid() || m_measured != text()) {
        // As QLabel measures plain text: its bounding box on a generous page, without the
        // centring flags (whose halving only adds rounding), tabs expanded, plus margins.
        const int flags = static_cast<int>(alignment() & ~(Qt::AlignVCenter | Qt::AlignHCenter)) |
                          Qt::TextExpandTabs;
        const QFontMetrics metrics = fontMetrics();
        const auto measure = [&](const QString& part) {
            return metrics.boundingRect(0, 0, 2000, 2000, flags, part);
        };
        const QString current = text();
        QSize box;
        if (PlainAscii(current) && (alignment() & Qt::AlignLeft) != 0) {
            // Most lines of a summary are the same from one text to the next: each line is
            // measured once (the box is as wide as the widest line), and the height, which
            // is the line count's, is measured on empty lines.
            if (m_lineWidths.size() > 4096) m_lineWidths.clear();
            int width = 0;
            int lines = 0;
            for (qsizetype start = 0;;) {
                const qsizetype lf = current.indexOf(QLatin1Char('\n'), start);
                // Without its CR, which a line of its own would count as a blank.
                qsizetype end = lf < 0 ? current.size() : lf;
                if (end > start && current[end - 1] == QLatin1Char('\r')) --end;
                const QString line = current.mid(start, end - start);
                auto known = m_lineWidths.constFind(line);
                if (known == m_lineWidths.cend()) {
                    known = m_lineWidths.insert(line, measure(line).width());
                }
                width = std::max(width, *known);
                ++lines;
                if (lf < 0) break;
                start = lf + 1;
            }
            if (lines != m_heightLines) {
                m_height = measure(QString(lines - 1, QLatin1Char('\n'))).height();
                m_heightLines = lines;
            }
            box = QSize(width, m_height);
        } else {
            box = measure(current).size();
        }
        const QMargins margins = contentsMargins();
        const QSize extra(2 * margin() + margins.left() + margins.right(),
                          2 * margin() + margins.top() + margins.bottom());
        m_hint = (box + extra).expandedTo(minimumSize());
        m_measured = current;
    }
    return m_hint;
}

void SummaryLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        m_hint = QSize();
        m_laid = false;
        m_lineWidths.clear();
        m_heightLines = -1;
    }
    QLabel::changeEvent(event);
}

bool SummaryLabel::DrawsItself() const {
    return textFormat() == Qt::PlainText && !wordWrap() && frameShape() == QFrame::NoFrame &&
           indent() <= 0 && alignment() == (Qt::AlignLeft | Qt::AlignTop) &&
           layoutDirection() == Qt::LeftToRight && !text().isRightToLeft() &&
           (textInteractionFlags() &
            (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::TextEditable)) == 0;
}

void SummaryLabel::Lay() const {
    if (m_laid && m_laidText == text()) return;
    m_laidText = text();
    m_laid = true;
    m_lineStart.clear();
    m_lineTop.clear();
    // As QPainter lays out a text: each line begins the font's leading below the end of
    // the one before, rounded up to a whole pixel, and is ascent + descent high.
    const QFontMetricsF metrics(font());
    const qreal height = metrics.ascent() + metrics.descent();
    const int leading = QFontMetrics(font()).leading();
    qreal y = 0;
    qsizetype start = 0;
    for (;;) {
        y = std::ceil(y + leading);
        m_lineStart.push_back(start);
        m_lineTop.push_back(static_cast<int>(y));
        y += height;
        const qsizetype lf = m_laidText.indexOf(QLatin1Char('\n'), start);
        if (lf < 0) break;
        start = lf + 1;
    }
    m_lineHeight = static_cast<int>(std::ceil(height)) + 1;
}

void SummaryLabel::paintEvent(QPaintEvent* event) {
    if (!DrawsItself()) {
        QLabel::paintEvent(event);
        return;
    }
    Lay();
    QRect content = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const QRect exposed = event->rect() & content;
    if (exposed.isEmpty() || m_laidText.isEmpty()) return;

    // The lines that reach into the exposed rows, from the line tops (ascending).
    const int from = exposed.top() - content.top() - m_lineHeight;
    const int to = exposed.bottom() - content.top();
    const auto first = std::upper_bound(m_lineTop.begin(), m_lineTop.end(), from);
    const auto last = std::upper_bound(first, m_lineTop.end(), to);

    QPainter painter(this);
    // The flags QLabel draws plain text with.
    const int flags = static_cast<int>(Qt::AlignLeft | Qt::AlignTop) | Qt::TextForceLeftToRight |
                      Qt::TextExpandTabs;
    const int leading = QFontMetrics(font()).leading();
    for (auto it = first; it != last; ++it) {
        const auto line = static_cast<std::size_t>(it - m_lineTop.begin());
        const qsizetype start = m_lineStart[line];
        const qsizetype end =
            line + 1 < m_lineStart.size() ? m_lineStart[line + 1] - 1 : m_laidText.size();
        // A line alone is laid out one leading below its rectangle's top.
        QRect box = content;
        box.setTop(content.top() + *it - leading);
        style()->drawItemText(&painter, box, flags, palette(), isEnabled(),
                              m_laidText.mid(start, end - start), foregroundRole());
    }
}

}  // namespace veltora
