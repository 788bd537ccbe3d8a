/*
 * Builds the two context menu entries and ties them to a CaptureControl: one asks for a file and
 * starts a capture, the other stops it. The capture's statusChanged drives both the stop entry's
 * visibility and the strip's text.
 */
#include "window/capture_menu.h"

#include <QAction>
#include <QFileDialog>
#include <QWidget>

#include "session/capture_control.h"
#include "window/status_strip.h"

namespace veltora {

CaptureMenu::CaptureMenu(QWidget& window, CaptureControl& capture, std::function<bool()> logging,
                         StatusStrip& strip)
    : QObject(&window), m_window(window), m_capture(capture), m_logging(std::move(logging)) {
    setObjectName(QStringLiteral("captureMenu"));
    m_choose = [](QWidget* parent) {
        return QFileDialog::getSaveFileName(parent, QStringLiteral("Capture the session to"),
                                            QString(),
                                            QStringLiteral("Captures (*.scn);;All files (*)"));
    };
    m_actCapture = new QAction(QStringLiteral("Capture\u2026"), &window);
    m_actCapture->setObjectName(QStringLiteral("actCapture"));
    connect(m_actCapture, &QAction::triggered, this, &CaptureMenu::ChooseAndStart);
    m_actStop = new QAction(QStringLiteral("Stop capture"), &window);
    m_actStop->setObjectName(QStringLiteral("actStopCapture"));
    connect(m_actStop, &QAction::triggered, this, [this] { m_capture.Stop(); });
    window.addAction(m_actCapture);
    window.addAction(m_actStop);
    // With this policy Qt builds the context menu from the window's own actions, so the two
    // addAction calls above are what fill it.
    window.setContextMenuPolicy(Qt::ActionsContextMenu);
    // The capture stops by itself too (its size limit, a write failure).
    connect(&m_capture, &CaptureControl::statusChanged, this, &CaptureMenu::Refresh);
    // `strip` is also the connection's context object, so the connection ends with it and the
    // captured reference is not used afterwards.
    connect(&m_capture, &CaptureControl::statusChanged, &strip, [&strip](const QString& text) {
        strip.SetSegment(QLatin1String(kCaptureSegment), text);
    });
    // A capture armed before the window was made (--capture) is told of at once.
    if (!m_capture.StatusText().isEmpty())
        strip.SetSegment(QLatin1String(kCaptureSegment), m_capture.StatusText());
    Refresh();
}

void CaptureMenu::ChooseAndStart() {
    const QString path = m_choose(&m_window);
    if (path.isEmpty()) return;
    // `m_logging` is asked after the dialog has closed, so the capture starts with the state of
    // that moment.
    m_capture.Start(path, m_logging());
    Refresh();
}

void CaptureMenu::Refresh() {
    // Waiting counts as well, so a capture that has not begun can be called off.
    m_actStop->setVisible(m_capture.Active() || m_capture.Waiting());
}

}  // namespace veltora
