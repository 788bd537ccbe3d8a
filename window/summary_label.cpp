#include "window/summary_label.h"

#include <QAccessible>
#include <QEvent>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <algorithm>
#include <cmath>

namespace veltora {

SummaryLabel::SummaryLabel(QWidget* parent) : QLabel(parent), m_rowsMark(1, QLatin1Char(' ')) {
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
    // A shared text is the same without comparing tens of megabytes.
    if (!m_hint.isValid() || (!m_measured.isSharedWith(text()) && m_measured != text())) {
        // As QLabel measures plain text: its bounding box on a generous page, without the
        // centring flags (whose halving only adds rounding), tabs expanded, plus margins.
        const int flags = static_cast<int>(alignment() & ~(Qt::AlignVCenter | Qt::AlignHCenter)) |
                          Qt::TextExpandTabs;
        const QFontMetrics metrics = fontMetrics();
        const auto measure = [&](const QString& part) {
            return metrics.boundingRect(0, 0, 2000, 2000, flags, part);
        };
        const bool showsSummary = m_summary != nullptr && (text().isSharedWith(m_summaryText) ||
                                                           text().isSharedWith(m_rowsMark));
        const bool fromRows = showsSummary && (alignment() & Qt::AlignLeft) != 0;
        // The text of rows drawn is made only where it is measured as a text.
        const QString current = fromRows ? QString() : ShownText();
        QSize box;
        if (fromRows) {
            box = SummaryBox();
        } else if (PlainAscii(current) && (alignment() & Qt::AlignLeft) != 0) {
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
            box = QSize(width, LinesHeight(lines));
        } else {
            box = measure(current).size();
        }
        const QMargins margins = contentsMargins();
        const QSize extra(2 * margin() + margins.left() + margins.right(),
                          2 * margin() + margins.top() + margins.bottom());
        m_hint = (box + extra).expandedTo(minimumSize());
        m_measured = text();
    }
    return m_hint;
}

void SummaryLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        m_hint = QSize();
        m_laid = false;
        m_lineWidths.clear();
        m_heightLines = -1;
        m_digits = 0;
        m_shapeWidths.clear();
        m_heightsAdd = 0;
    }
    QLabel::changeEvent(event);
}

void SummaryLabel::ShowSummary(const TagSummary& summary) {
    // The other holders of the last summary's text let it go first: two texts of a full
    // table at once would be a hundred megabytes. m_summaryText keeps it, to be written over.
    m_summary = nullptr;
    m_measured = QString();
    m_laidText = QString();
    m_laid = false;
    setText(QString());
    // The last text's block is written over, when nothing else holds it and it has the
    // room: a new block of tens of megabytes at every tick would be mapped anew and each
    // of its pages faulted in. One that is four times too large goes, as does one too small
    // (before the new one is made).
    if (!m_textKept && !QAccessible::isActive()) {
        m_summaryText = QString();
        m_summary = &summary;
        setText(m_rowsMark);
        return;
    }
    const auto size = static_cast<qsizetype>(SummaryTextSize(summary.found, summary.active));
    if (m_summaryText.capacity() < size || size < m_summaryText.capacity() / 4) {
        // Room for this text alone: resize would leave room to grow, held for the run.
        m_summaryText = QString();
        m_summaryText.reserve(size);
    }
    // Written from the rows straight into the block held (held by nothing else now): the
    // summary need carry no text of its own beside this one.
    m_summaryText.resize(size);
    WriteSummaryChars(summary.found, summary.active,
                      reinterpret_cast<char16_t*>(m_summaryText.data()));
    m_summary = &summary;
    setText(m_summaryText);
}

bool SummaryLabel::Shows(const TagSummary& summary) const {
    return m_summary == &summary &&
           (text().isSharedWith(m_summaryText) || text().isSharedWith(m_rowsMark));
}

bool SummaryLabel::DrawsRows() const {
    return m_summary != nullptr && text().isSharedWith(m_rowsMark);
}

QString SummaryLabel::ShownText() const {
    if (!DrawsRows()) return text();
    QString shown(static_cast<qsizetype>(SummaryTextSize(m_summary->found, m_summary->active)),
                  Qt::Uninitialized);
    WriteSummaryChars(m_summary->found, m_summary->active,
                      reinterpret_cast<char16_t*>(shown.data()));
    return shown;
}

int SummaryLabel::LineWidth(const QString& line) const {
    // As sizeHint measures a line (see there).
    const int flags =
        static_cast<int>(alignment() & ~(Qt::AlignVCenter | Qt::AlignHCenter)) | Qt::TextExpandTabs;
    if (m_lineWidths.size() > 4096) m_lineWidths.clear();
    auto known = m_lineWidths.constFind(line);
    if (known == m_lineWidths.cend()) {
        known = m_lineWidths.insert(
            line, fontMetrics().boundingRect(0, 0, 2000, 2000, flags, line).width());
    }
    return *known;
}

int SummaryLabel::LinesHeight(int lines) const {
    if (lines == m_heightLines) return m_height;
    const int flags =
        static_cast<int>(alignment() & ~(Qt::AlignVCenter | Qt::AlignHCenter)) | Qt::TextExpandTabs;
    const QFontMetrics metrics = fontMetrics();
    const auto measured = [&](int count) {
        return metrics.boundingRect(0, 0, 2000, 2000, flags, QString(count - 1, QLatin1Char('\n')))
            .height();
    };
    // Laying out a million empty lines takes long: where the heights of the first lines
    // come out as the first line's exact height and the step to the second added up, and
    // rounded up, so do all (the exact heights are multiples of 1/64, exact in a double).
    constexpr int kChecked = 64;
    const QFontMetricsF exact(font());
    const auto exactly = [&](int count) {
        return exact
            .boundingRect(QRectF(0, 0, 2000, 2000), flags, QString(count - 1, QLatin1Char('\n')))
            .height();
    };
    const qreal first = exactly(1);
    const qreal step = exactly(2) - first;
    const auto added = [&](int count) {
        return static_cast<int>(std::ceil(first + (count - 1) * step));
    };
    if (m_heightsAdd == 0) {
        m_heightsAdd = 1;
        for (int count = 1; count <= kChecked; ++count) {
            if (measured(count) != added(count)) {
                m_heightsAdd = 2;
                break;
            }
        }
    }
    m_height = lines > kChecked && m_heightsAdd == 1 ? added(lines) : measured(lines);
    m_heightLines = lines;
    return m_height;
}

bool SummaryLabel::DigitsInterchangeable() const {
    if (m_digits == 0) {
        // Each character of a tag line beside each, a digit put for another changing nothing.
        const QString chars = QStringLiteral("0123456789 ()/-");
        const QFontMetricsF metrics(font());
        const auto zeroed = [](QChar c) { return c.isDigit() ? QLatin1Char('0') : c; };
        m_digits = 1;
        for (const QChar a : chars) {
            for (const QChar b : chars) {
                const QString pair = QString(a) + b;
                const QString same = QString(zeroed(a)) + zeroed(b);
                if (metrics.horizontalAdvance(pair) != metrics.horizontalAdvance(same) ||
                    metrics.horizontalAdvance(a) != metrics.horizontalAdvance(zeroed(a))) {
                    m_digits = 2;
                }
            }
        }
    }
    return m_digits == 1;
}

namespace {

// Digits, and the sign, of `value`.
std::uint32_t Length(std::int64_t value) {
    const std::uint64_t magnitude =
        value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
    return static_cast<std::uint32_t>(DecimalDigits(magnitude)) << 1 | (value < 0 ? 1U : 0U);
}

QString TagLine(const ActiveTag& tag) {
    return QStringLiteral("%1 (%2 / %3)").arg(tag.tag).arg(tag.strength).arg(tag.average);
}

}  // namespace

QSize SummaryLabel::SummaryBox() const {
    // The text's lines: three of heading, one a tag, and the empty one after the last line end.
    const TagSummary& summary = *m_summary;
    int width = LineWidth(QString());
    for (std::size_t heading = 0; heading < 3; ++heading) {
        QString line = SummaryLine(heading);
        line.chop(1);  // its CR, which a line measured alone would count as a blank
        width = std::max(width, LineWidth(line));
    }
    const bool byShape = DigitsInterchangeable();
    // Neighbouring rows are mostly of one shape: its width is looked up once for them all.
    std::uint32_t lastShape = 0;  // no shape: every length is at least one digit
    for (const ActiveTag& tag : summary.active) {
        if (!byShape) {
            width = std::max(width, LineWidth(TagLine(tag)));
            continue;
        }
        const std::uint32_t shape =
            Length(tag.tag) << 12 | Length(tag.strength) << 6 | Length(tag.average);
        if (shape == lastShape) continue;
        lastShape = shape;
        auto known = m_shapeWidths.constFind(shape);
        if (known == m_shapeWidths.cend()) {
            known = m_shapeWidths.insert(shape, LineWidth(TagLine(tag)));
        }
        width = std::max(width, *known);
    }
    return {width, LinesHeight(static_cast<int>(summary.active.size()) + 4)};
}

QString SummaryLabel::SummaryLine(std::size_t line) const {
    const TagSummary& summary = *m_summary;
    const std::size_t tags = summary.active.size();
    switch (line) {
        case 0:
            return QStringLiteral("Tags Found: %1\r").arg(summary.found);
        case 1:
            return QStringLiteral("Active Tags: %1\r").arg(static_cast<qulonglong>(tags));
        case 2:
            return QStringLiteral("--------------------\r");
        default:
            break;
    }
    if (line - 3 < tags) return TagLine(summary.active[line - 3]) + QLatin1Char('\r');
    return QString();
}

bool SummaryLabel::DrawsItself() const {
    return textFormat() == Qt::PlainText && !wordWrap() && frameShape() == QFrame::NoFrame &&
           indent() <= 0 && alignment() == (Qt::AlignLeft | Qt::AlignTop) &&
           layoutDirection() == Qt::LeftToRight && !text().isRightToLeft() &&
           (textInteractionFlags() &
            (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::TextEditable)) == 0;
}

namespace {

// Lines between two kept line starts: a line is found by passing over fewer than this.
constexpr std::size_t kLineStride = 64;

}  // namespace

void SummaryLabel::Lay() const {
    if (m_laid && (m_laidText.isSharedWith(text()) || m_laidText == text())) return;
    m_laidText = text();
    m_laid = true;
    m_strideStart.clear();
    m_lines = 0;
    if (DrawsRows()) {
        m_lines = m_summary->active.size() + 4;
    } else {
        for (qsizetype start = 0;;) {
            if (m_lines % kLineStride == 0) m_strideStart.push_back(start);
            ++m_lines;
            const qsizetype lf = m_laidText.indexOf(QLatin1Char('\n'), start);
            if (lf < 0) break;
            start = lf + 1;
        }
    }
    // As QPainter lays out a text: each line begins the font's leading below the end of
    // the one before, rounded up to a whole pixel, and is ascent + descent high. The
    // leading is whole, so every line is the same whole step below the one before.
    const QFontMetricsF metrics(font());
    const qreal height = metrics.ascent() + metrics.descent();
    const int leading = QFontMetrics(font()).leading();
    m_firstTop = leading;
    m_lineStep = leading + static_cast<int>(std::ceil(height));
    m_lineHeight = static_cast<int>(std::ceil(height)) + 1;
}

qsizetype SummaryLabel::LineStart(std::size_t line) const {
    qsizetype start = m_strideStart[line / kLineStride];
    for (std::size_t k = line - line % kLineStride; k < line; ++k) {
        start = m_laidText.indexOf(QLatin1Char('\n'), start) + 1;
    }
    return start;
}

void SummaryLabel::paintEvent(QPaintEvent* event) {
    if (!DrawsItself()) {
        // A set-up QLabel paints itself: it is given the text to paint (at the next paint).
        if (DrawsRows()) {
            setText(ShownText());
            return;
        }
        QLabel::paintEvent(event);
        return;
    }
    Lay();
    QRect content = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const QRect exposed = event->rect() & content;
    if (exposed.isEmpty() || m_laidText.isEmpty()) return;

    // The lines that reach into the exposed rows: those whose top lies past `from` and
    // not past `to`.
    const int from = exposed.top() - content.top() - m_lineHeight;
    const int to = exposed.bottom() - content.top();
    // Lines whose top is at most `y`.
    const auto linesUpTo = [this](int y) -> std::size_t {
        if (m_lineStep <= 0) return y >= m_firstTop ? m_lines : 0;
        if (y < m_firstTop) return 0;
        const auto below = static_cast<std::size_t>((y - m_firstTop) / m_lineStep) + 1;
        return std::min(below, m_lines);
    };
    const std::size_t first = linesUpTo(from);
    const std::size_t last = std::max(first, linesUpTo(to));
    if (first == last) return;

    QPainter painter(this);
    // The flags QLabel draws plain text with.
    const int flags = static_cast<int>(Qt::AlignLeft | Qt::AlignTop) | Qt::TextForceLeftToRight |
                      Qt::TextExpandTabs;
    const int leading = QFontMetrics(font()).leading();
    if (DrawsRows()) {
        for (std::size_t line = first; line < last; ++line) {
            QRect box = content;
            box.setTop(content.top() + m_firstTop + static_cast<int>(line) * m_lineStep - leading);
            style()->drawItemText(&painter, box, flags, palette(), isEnabled(), SummaryLine(line),
                                  foregroundRole());
        }
        return;
    }
    qsizetype start = LineStart(first);
    for (std::size_t line = first; line < last; ++line) {
        const qsizetype lf = m_laidText.indexOf(QLatin1Char('\n'), start);
        const qsizetype end = lf < 0 ? m_laidText.size() : lf;
        // A line alone is laid out one leading below its rectangle's top.
        QRect box = content;
        box.setTop(content.top() + m_firstTop + static_cast<int>(line) * m_lineStep - leading);
        style()->drawItemText(&painter, box, flags, palette(), isEnabled(),
                              m_laidText.mid(start, end - start), foregroundRole());
        start = end + 1;
    }
}

}  // namespace veltora
