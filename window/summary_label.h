#pragma once
// A plain-text label for long texts that change often, inside a scrolling pane.

#include <QHash>
#include <QLabel>
#include <QSize>
#include <QString>
#include <cstdint>
#include <vector>

#include "tags/tag_summary.h"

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
//
// A tag summary shown with ShowSummary is measured from its rows rather than its text:
// where the font's digits are interchangeable (one advance each, no kerning with the
// summary's other characters) a line is as wide as any other of its shape, so a summary
// of a million tags costs a few dozen measurements, not a million.
class SummaryLabel final : public QLabel {
    Q_OBJECT
public:
    explicit SummaryLabel(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Shows the text of `summary`'s rows (SummaryText, as setText with that text read as
    // Latin-1 would; the summary's own text may be left empty), and measures it from the
    // rows. The label holds no copy of the text (a full table's is 30 MB in UTF-16): it
    // draws the lines exposed from the rows, text() is then one blank, and ShownText()
    // makes the text. While an accessibility client is active the label holds the text as
    // setText would, for the client to read (or when SetTextKept). `summary` must stay unchanged
    // while the label shows it: until the next ShowSummary or setText. Cannot fail.
    void ShowSummary(const TagSummary& summary);
    // Whether the label shows the text of `summary`, at that address, now.
    bool Shows(const TagSummary& summary) const;
    // The text shown: the shown summary's, made from its rows, or else text().
    QString ShownText() const;
    // Whether ShowSummary holds the text in text() even with no accessibility client
    // active, for whatever else reads text(). Off unless set.
    void SetTextKept(bool kept) noexcept { m_textKept = kept; }

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Whether the label shows a summary drawn from its rows, without its text.
    bool DrawsRows() const;
    // Line `line` of the shown summary's text as the text split at LF gives it, its CR
    // kept: the three heading lines, one a tag, then the empty line after the last LF.
    QString SummaryLine(std::size_t line) const;
    // Whether this label's set-up is the one paintEvent draws itself (see the class).
    bool DrawsItself() const;
    // Splits text() into lines and places them, when the text or font changed.
    void Lay() const;
    // The text's box, measured from the shown summary's rows.
    QSize SummaryBox() const;
    // The width of one line measured alone, kept for the next text.
    int LineWidth(const QString& line) const;
    // The height of `lines` lines of this font.
    int LinesHeight(int lines) const;
    // Whether a line's width depends only on its shape (see the class), for this font.
    bool DigitsInterchangeable() const;

    mutable QString m_measured;  // the text m_hint belongs to
    mutable QSize m_hint;        // invalid until measured, and after a font or style change

    mutable QHash<QString, int> m_lineWidths;  // measured lines; emptied now and then
    mutable int m_heightLines = -1;            // the line count m_height belongs to
    mutable int m_height = 0;

    // Shown, while text() is m_summaryText, or m_rowsMark when the rows are drawn.
    const TagSummary* m_summary = nullptr;
    QString m_summaryText;
    QString m_rowsMark;
    bool m_textKept = false;
    // Per font: 0 unknown, 1 interchangeable, 2 not; the width of each shape of tag line;
    // whether a line count's height is the sum of its lines' (0 unknown, 1 yes, 2 no).
    mutable int m_digits = 0;
    mutable QHash<std::uint32_t, int> m_shapeWidths;
    mutable int m_heightsAdd = 0;

    // Where line `line` of m_laidText starts: found from the start of every kLineStride-th
    // line, kept in m_strideStart (a place for each of a million lines would be 8 MB).
    qsizetype LineStart(std::size_t line) const;

    mutable QString m_laidText;  // the text the fields below belong to
    mutable bool m_laid = false;
    mutable std::size_t m_lines = 0;               // lines in m_laidText
    mutable std::vector<qsizetype> m_strideStart;  // offset of every kLineStride-th line
    // Every line's top, from the top of the text, is m_firstTop + line * m_lineStep.
    mutable int m_firstTop = 0;
    mutable int m_lineStep = 0;
    mutable int m_lineHeight = 0;  // pixels a line covers from its top
};

}  // namespace veltora
