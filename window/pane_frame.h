#pragma once
// A frame with a title, as QGroupBox draws it, that keeps its drawing between paints.

#include <QGroupBox>
#include <QPixmap>

namespace veltora {

// The labels inside the panes change ten times a second and do not paint their own
// background, so every change repaints the frame beneath them; a QGroupBox lays out its
// title and draws its border again each time, the larger part of the window's CPU time.
// This one draws itself once into a pixmap, again after a change of size, title, font,
// palette, style, enabled state or window activation, and otherwise copies the part that
// was asked for. For plain frames only: a checkable box's hover and check states are not
// followed.
class PaneFrame final : public QGroupBox {
    Q_OBJECT
public:
    explicit PaneFrame(const QString& title, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPixmap m_drawn;  // null until drawn, and after every change that alters the drawing
    QString m_drawnTitle;
};

}  // namespace veltora
