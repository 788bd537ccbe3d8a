#pragma once
// A plain-text label for long texts that change often, inside a scrolling pane.

#include <QLabel>
#include <QSize>
#include <QString>

namespace veltora {

// QLabel measures a new text three times (for its size hint and, at two more widths, for
// its minimum size hint) before it paints it; with a few hundred tags in the summary that
// was most of the window's CPU time. A label that never wraps needs only one measurement,
// which serves as both hints: the scrolling pane never makes it smaller than its text.
// Plain text only, without word wrap or a frame.
class SummaryLabel final : public QLabel {
    Q_OBJECT
public:
    explicit SummaryLabel(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void changeEvent(QEvent* event) override;

private:
    mutable QString m_measured;  // the text m_hint belongs to
    mutable QSize m_hint;        // invalid until measured, and after a font or style change
};

}  // namespace veltora
