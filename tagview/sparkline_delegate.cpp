/*
 * Paints table cells directly with QPainter: the background first, then either a line of text or a
 * small graph of samples. Text goes through Laid, which keeps prepared layouts in m_laid for one
 * font at a time; painting is const, so that cache is mutable. SparklineDelegate shares the
 * background and the size hint with TextCellDelegate but draws its points without the cache.
 */
#include "tagview/sparkline_delegate.h"

#include <QApplication>
#include <QPainter>
#include <QPen>
#include <QStaticText>
#include <QStyle>
#include <QTransform>
#include <algorithm>

#include "tagview/tag_table_model.h"

namespace veltora {

QList<QPointF> SparklineDelegate::Points(const QVariantList& samples, const QRectF& area) {
    QList<QPointF> points;
    if (samples.isEmpty()) return points;
    int lo = samples.front().toInt();
    int hi = lo;
    for (const QVariant& v : samples) {
        lo = std::min(lo, v.toInt());
        hi = std::max(hi, v.toInt());
    }
    const qsizetype n = samples.size();
    // n samples have n - 1 gaps between them. A single sample would divide by zero, so it gets no
    // step and is centred below.
    const qreal step = n > 1 ? area.width() / static_cast<qreal>(n - 1) : 0.0;
    for (qsizetype i = 0; i < n; ++i) {
        const int v = samples[i].toInt();
        // y grows downwards, so height is taken off the bottom. Samples 10, 20 and 30 in an area
        // 100 wide and 20 high land at x 0, 50 and 100 from the left and 0, 10 and 20 above the
        // bottom. Equal samples would divide by zero and go to the middle.
        const qreal y = hi == lo ? area.center().y()
                                 : area.bottom() - area.height() * (v - lo) / qreal(hi - lo);
        const qreal x = n > 1 ? area.left() + step * static_cast<qreal>(i) : area.center().x();
        points << QPointF(x, y);
    }
    return points;
}

namespace {
constexpr int kTextMargin = 4;
}  // namespace

void TextCellDelegate::PaintBackground(QPainter* painter, const QStyleOptionViewItem& option) {
    const QPalette::ColorGroup group =
        (option.state & QStyle::State_Active) != 0 ? QPalette::Active : QPalette::Inactive;
    // The selection wins over the alternate colour. A row with neither isn't filled, so what is
    // already behind the cell stays visible.
    if ((option.state & QStyle::State_Selected) != 0) {
        painter->fillRect(option.rect, option.palette.brush(group, QPalette::Highlight));
    } else if ((option.features & QStyleOptionViewItem::Alternate) != 0) {
        painter->fillRect(option.rect, option.palette.brush(group, QPalette::AlternateBase));
    }
    if ((option.state & QStyle::State_HasFocus) != 0) {
        QStyleOptionFocusRect focus;
        // Copies just the QStyleOption part, such as rectangle, state and palette, since the focus
        // option is a different subclass from the item's.
        focus.QStyleOption::operator=(option);
        focus.backgroundColor = option.palette.color(group, QPalette::Highlight);
        const QWidget* widget = option.widget;
        QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
    }
}

void TextCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    PaintBackground(painter, option);
    const QString text = index.data(Qt::DisplayRole).toString();
    if (text.isEmpty()) return;
    const QRect area = option.rect.adjusted(kTextMargin, 0, -kTextMargin, 0);
    const QStaticText* laidOut = &Laid(option, text);
    // Declared outside the if because laidOut may point to it until the text is drawn. The
    // shortened text depends on the column's width, so it is laid out here and not put in the
    // cache.
    QStaticText elided;
    if (laidOut->size().width() > area.width()) {
        elided.setText(option.fontMetrics.elidedText(text, Qt::ElideRight, area.width()));
        elided.setTextFormat(Qt::PlainText);
        elided.prepare(QTransform(), option.font);
        laidOut = &elided;
    }
    const QVariant align = index.data(Qt::TextAlignmentRole);
    const Qt::Alignment flags = align.isValid() ? Qt::Alignment(align.toInt())
                                                : Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter);
    const QSizeF size = laidOut->size();
    qreal x = area.left();
    if ((flags & Qt::AlignRight) != 0) {
        // QRect::right() is the last pixel inside, hence the + 1: an area from 4 with width 92 has
        // right() 95, and the text ends at 96.
        x = area.right() + 1 - size.width();
    } else if ((flags & Qt::AlignHCenter) != 0) {
        x = area.left() + (area.width() - size.width()) / 2;
    }
    // Text is centred vertically whatever vertical alignment the model gives; of its flags, just
    // the horizontal ones are looked at.
    const qreal y = area.top() + (area.height() - size.height()) / 2;
    const bool selected = (option.state & QStyle::State_Selected) != 0;
    painter->save();
    painter->setFont(option.font);
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    // Narrows the clip already set instead of replacing it, and restore() below brings the old one
    // back for the next cell.
    painter->setClipRect(area, Qt::IntersectClip);
    painter->drawStaticText(QPointF(x, y), *laidOut);
    painter->restore();
}

// The reference points into m_laid, so use it before the next call, which may insert or clear.
const QStaticText& TextCellDelegate::Laid(const QStyleOptionViewItem& option,
                                          const QString& text) const {
    constexpr qsizetype kMostKept = 4096;
    // The layouts were prepared for the old font, and the key is the text alone, so a new font has
    // to empty the cache.
    if (option.font != m_laidFont) {
        m_laid.clear();
        m_laidFont = option.font;
    }
    const auto it = m_laid.constFind(text);
    if (it != m_laid.constEnd()) return *it;
    // Texts that change with time would let the cache grow without end. At 4096 entries it is
    // emptied whole, and the texts in view are laid out again as they are drawn.
    if (m_laid.size() >= kMostKept) m_laid.clear();
    QStaticText laid(text);
    // Without this, QStaticText guesses the format, and a text that looks like markup would be
    // drawn as rich text.
    laid.setTextFormat(Qt::PlainText);
    laid.setPerformanceHint(QStaticText::AggressiveCaching);
    laid.prepare(QTransform(), option.font);
    return *m_laid.insert(text, laid);
}

QSize TextCellDelegate::sizeHint(const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    const QFontMetrics& fm = option.fontMetrics;
    // Adds the margin for both sides that paint takes off, so a column of this width shows the
    // text without shortening it.
    return {fm.horizontalAdvance(index.data(Qt::DisplayRole).toString()) + 2 * kTextMargin,
            fm.height() + 4};
}

void SparklineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    PaintBackground(painter, option);

    // The inset of 4 pixels leaves room for the pen, 1.5 wide, at the highest and lowest samples.
    const QList<QPointF> points = Points(index.data(TagTableModel::SamplesRole).toList(),
                                         QRectF(option.rect).adjusted(4, 4, -4, -4));
    if (points.isEmpty()) return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const bool selected = (option.state & QStyle::State_Selected) != 0;
    QPen pen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text), 1.5);
    painter->setPen(pen);
    // A polyline needs two points, so a lone sample is drawn as a dot.
    if (points.size() == 1) {
        painter->drawPoint(points.front());
    } else {
        painter->drawPolyline(points.constData(), static_cast<int>(points.size()));
    }
    painter->restore();
}

QSize SparklineDelegate::sizeHint(const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    QSize size = TextCellDelegate::sizeHint(option, index);
    // The display text sets the height, but its width may be too narrow for a readable line, hence
    // at least 80.
    size.setWidth(std::max(size.width(), 80));
    return size;
}

}  // namespace veltora
