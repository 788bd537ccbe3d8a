#pragma once
// How the tag view's table draws its cells. The table is drawn again on every tag tick, so
// its cells are drawn plainly: the style's item drawing lays each text out twice over.

#include <QFont>
#include <QFontMetrics>
#include <QHash>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QStaticText>
#include <QStyledItemDelegate>
#include <QVariantList>

namespace veltora {

// One line of text, elided on the right when it does not fit, over the selection or the
// alternate row colour.
class TextCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    // The cell's background, and its focus frame when it has the focus.
    static void PaintBackground(QPainter* painter, const QStyleOptionViewItem& option);

private:
    // The texts drawn lately, laid out once: the same numbers and times come back on every
    // tick, and laying a text out costs more than drawing it.
    const QStaticText& Laid(const QStyleOptionViewItem& option, const QString& text) const;
    mutable QHash<QString, QStaticText> m_laid;
    mutable QFont m_laidFont;
};

// Draws a cell's samples (TagTableModel::SamplesRole) as a small line, scaled to the
// cell, instead of its text.
class SparklineDelegate final : public TextCellDelegate {
    Q_OBJECT
public:
    using TextCellDelegate::TextCellDelegate;

    // The line's points for `samples` in `area`: evenly spaced from left to right, the
    // lowest sample at the bottom and the highest at the top (all at mid height when they
    // are equal). Empty for no samples.
    static QList<QPointF> Points(const QVariantList& samples, const QRectF& area);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace veltora
