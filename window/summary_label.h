#pragma once
// A plain-text label for long texts that change often, inside a scrolling pane.

#include <QHash>
#include <QLabel>
#include <QSize>
#include <QString>
#include <vector>

namespace veltora {

// QLabel measures a new text three times (for its size hint and, at two more widths, for
// its minimum size hint) before it paints it; with a few hundred tags in the summary that
// was most of the window's CPU time. A label that never wraps needs only one measurement,
// which serves as both hints: the scrolling pane never makes it smaller than its text.
// And only its new lines need measuring: the others' widths are kept.
//
// It also paints only the lines that are exposed: QLabel lays out and shapes every line of
// its text at every paint, though the pane shows a handful of them. The lines are drawn
// one by one at the places QLabel's layout gives them, so the look is the same.
// Plain text only, without word wrap or a frame; anything else is painted by QLabel.
class SummaryLabel final : public QLabel {
    Q_OBJECT
public:
    explicit SummaryLabel(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Whether this label's set-up is the one paintEvent draws itself (see the class).
    bool DrawsItself() const;
    // Splits text() into lines and places them, when the text or font changed.
    void Lay() const;

    mutable QString m_measured;  // the text m_hint belongs to
    mutable QSize m_hint;        // invalid until measured, and after a font or style change

    mutable QHash<QString, int> m_lineWidths;  // measured lines; emptied now and then
    mutable int m_heightLines = -1;            // the line count m_height belongs to
    mutable int m_height = 0;

    mutable QString m_laidText;  // the text m_lineStart and m_lineTop belong to
    mutable bool m_laid = false;
    mutable std::vector<qsizetype> m_lineStart;  // offset of each line in m_laidText
    mutable std::vector<int> m_lineTop;          // its top, from the top of the text
    mutable int m_lineHeight = 0;                // pixels a line covers from its top
};

}  // namespace veltora
