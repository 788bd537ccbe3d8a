#pragma once
// The window's "Capture…" and "Stop capture" entries: its context menu (a right-click on
// the window outside the port box) starts and ends a session capture, and the status
// strip's line about it.

#include <QObject>
#include <QString>
#include <functional>

class QAction;
class QWidget;

namespace veltora {

class CaptureControl;
class StatusStrip;

// The status strip's segment for the capture: the file and its size while capturing, why
// it stopped when it stopped by itself.
inline constexpr const char* kCaptureSegment = "capture";

class CaptureMenu final : public QObject {
    Q_OBJECT
public:
    // Asks for the file to capture into; an empty string when the user cancelled.
    using FileChooser = std::function<QString(QWidget* parent)>;

    // Adds the entries to `window`'s context menu; the menu is a child of `window`.
    // `logging` says whether "Log Data" is checked. The capture's status goes to `strip`'s
    // kCaptureSegment. `capture` and `strip` must outlive the menu. The file is asked for
    // with a save dialog unless SetFileChooser says otherwise.
    CaptureMenu(QWidget& window, CaptureControl& capture, std::function<bool()> logging,
                StatusStrip& strip);

    void SetFileChooser(FileChooser chooser) { m_choose = std::move(chooser); }

    // "Capture…" (actCapture): asks for a file and starts capturing into it, replacing a
    // capture running. A file that cannot be opened is reported by the capture's failed.
    QAction* CaptureAction() const noexcept { return m_actCapture; }
    // "Stop capture" (actStopCapture): shown while a capture runs or waits for the port.
    QAction* StopAction() const noexcept { return m_actStop; }

private:
    void ChooseAndStart();
    void Refresh();

    QWidget& m_window;
    CaptureControl& m_capture;
    std::function<bool()> m_logging;
    FileChooser m_choose;
    QAction* m_actCapture = nullptr;
    QAction* m_actStop = nullptr;
};

}  // namespace veltora
