#include "window/status_strip.h"

#include <QLabel>
#include <QResizeEvent>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>

namespace veltora {

StatusStrip::StatusStrip(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    // The label fills the strip, placed by resizeEvent rather than a layout: a layout
    // measured the label's text again at every change (the traffic's, once a second), a
    // text layout of its own for a selectable label, and the strip's size never follows
    // its text anyway.
    m_lblStatus = new QLabel(this);
    m_lblStatus->setObjectName(QStringLiteral("lblStatus"));
    m_lblStatus->setTextFormat(Qt::PlainText);
    m_lblStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A long line (the hint for a reader not understood) goes on below rather than past
    // the window's edge; the room for it is reserved as lines.
    m_lblStatus->setWordWrap(true);
    // Selectable for copying a path, but not a stop for the Tab key.
    m_lblStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_lblStatus->setFocusPolicy(Qt::NoFocus);
}

void StatusStrip::SetSegment(const QString& key, const QString& text) {
    QString line = text;
    line.replace(QLatin1Char('\r'), QLatin1Char(' '));
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    qsizetype index = m_keys.indexOf(key);
    if (index < 0) {
        if (line.isEmpty()) return;
        m_keys << key;
        m_texts << QString();
        index = m_keys.size() - 1;
    }
    if (m_texts[index] == line) return;
    m_texts[index] = line;
    Refresh();
}

void StatusStrip::WrapSegment(const QString& key) {
    if (!m_wrapped.contains(key)) m_wrapped << key;
    Refresh();
}

void StatusStrip::PlaceSegments(const QStringList& keys) {
    for (const QString& key : keys) {
        if (m_keys.contains(key)) continue;
        m_keys << key;
        m_texts << QString();
    }
}

QString StatusStrip::Segment(const QString& key) const {
    const qsizetype index = m_keys.indexOf(key);
    return index < 0 ? QString() : m_texts[index];
}

QString StatusStrip::Text() const {
    QStringList shown;
    for (const QString& text : m_texts) {
        if (!text.isEmpty()) shown << text;
    }
    return shown.join(QLatin1Char('\n'));
}

void StatusStrip::ReserveLines(int lines) {
    if (lines <= m_reserved) return;
    m_reserved = lines;
    emit linesChanged(m_reserved);
}

int StatusStrip::HeightForLines(int lines) const {
    // Measured as the label lays lines out: they are rounded up from the font's
    // fractional height, so lines times the line spacing can fall short.
    QLabel probe;
    probe.setFont(m_lblStatus->font());
    probe.setTextFormat(Qt::PlainText);
    QStringList text;
    for (int i = 0; i < std::max(lines, 1); ++i) text << QStringLiteral("Xg");
    probe.setText(text.join(QLatin1Char('\n')));
    const QMargins margins = contentsMargins() + m_lblStatus->contentsMargins();
    return probe.sizeHint().height() + margins.top() + margins.bottom();
}

int StatusStrip::LinesAt(const QString& text, int width) const {
    const QMargins margins = contentsMargins() + m_lblStatus->contentsMargins();
    const int inside = width - margins.left() - margins.right();
    if (text.isEmpty() || inside <= 0) return 1;
    // Broken as the label breaks its text: at word boundaries, a long word kept whole.
    QTextLayout layout(text, m_lblStatus->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    int lines = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(inside);
        ++lines;
    }
    layout.endLayout();
    return std::max(lines, 1);
}

void StatusStrip::resizeEvent(QResizeEvent* event) {
    m_lblStatus->setGeometry(contentsRect());
    QFrame::resizeEvent(event);
    // A new width may wrap the wrapped line onto more lines.
    ReserveLines(ShownLines());
}

int StatusStrip::ShownLines() const {
    // Until its owner has given it a width, a segment is taken as one line.
    const int wrapAt = testAttribute(Qt::WA_Resized) ? width() : 0;
    int lines = 0;
    for (qsizetype i = 0; i < m_keys.size(); ++i) {
        if (m_texts[i].isEmpty()) continue;
        lines += m_wrapped.contains(m_keys[i]) ? LinesAt(m_texts[i], wrapAt) : 1;
    }
    return lines;
}

void StatusStrip::Refresh() {
    // The label wraps every line it has: those that must not are held together by
    // no-break spaces.
    QStringList shown;
    for (qsizetype i = 0; i < m_keys.size(); ++i) {
        if (m_texts[i].isEmpty()) continue;
        QString line = m_texts[i];
        if (!m_wrapped.contains(m_keys[i])) line.replace(QLatin1Char(' '), QChar(0x00A0));
        shown << line;
    }
    m_lblStatus->setText(shown.join(QLatin1Char('\n')));
    // A line wider than the window is cut off on screen; the tool tip has all of it.
    setToolTip(Text());
    ReserveLines(ShownLines());
}

}  // namespace veltora
