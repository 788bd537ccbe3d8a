#include "window/status_strip.h"

#include <QLabel>
#include <QResizeEvent>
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
    // Selectable for copying a path, but not a stop for the Tab key.
    m_lblStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_lblStatus->setFocusPolicy(Qt::NoFocus);
}

void StatusStrip::resizeEvent(QResizeEvent* event) {
    m_lblStatus->setGeometry(contentsRect());
    QFrame::resizeEvent(event);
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

void StatusStrip::Refresh() {
    const QString text = Text();
    m_lblStatus->setText(text);
    // A line longer than the window is cut off on screen; the tool tip has all of it.
    setToolTip(text);
    const auto lines = static_cast<int>(std::count_if(
        m_texts.cbegin(), m_texts.cend(), [](const QString& t) { return !t.isEmpty(); }));
    ReserveLines(lines);
}

}  // namespace veltora
