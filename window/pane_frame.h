#pragma once
// A frame with a title, as QGroupBox draws it, that keeps its drawing between paints.

#include <QColor>
#include <QGroupBox>
#include <QPixmap>

namespace veltora {

// The labels inside the panes change ten times a second and do not paint their own
// background, so every change repaints the frame beneath them; a QGroupBox lays out its
// title and draws its border again each time, the larger part of the window's CPU time.
// This one draws itself once into a pixmap, again after a change of size, title, font,
// palette, style, enabled state or window activation, and otherwise copies the part that
// was asked for. Where the parent's background is a plain colour (the window's) the
// pixmap has it beneath the frame and the pane is opaque, so a change inside it no longer
// repaints the window beneath it too, and the copy needs no blending. For plain frames
// only: a checkable box's hover and check states are not followed.
class PaneFrame final : public QGroupBox {
    Q_OBJECT
public:
    explicit PaneFrame(const QString& title, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The parent's background when it is one opaque colour that the parent fills itself
    // with; no colour otherwise.
    QColor ParentFill() const;
    // Forgets the drawing and decides again whether the pane is opaque.
    void Redraw();

    QPixmap m_drawn;  // null until drawn, and after every change that alters the drawing
    QString m_drawnTitle;
};

}  // namespace veltora
