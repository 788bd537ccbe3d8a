#pragma once
// What the window tests need of a running window: its controls by name, the texts of its
// panes, its open message boxes and whether it is in the loaded state.

#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <memory>

#include "session/monitor_session.h"
#include "tests/support/test_support.h"
#include "window/frm_veltora.h"
#include "window/summary_label.h"

namespace veltora::testing {

// A window on a session of `link`, `clock` and `logPlace` (no log file unless given).
inline std::unique_ptr<frmVeltora> MakeWindow(std::unique_ptr<PortLink> link, Clock& clock,
                                              LogPlace logPlace = {}, SessionOptions options = {}) {
    return std::make_unique<frmVeltora>(std::make_unique<MonitorSession>(
        clock, std::move(link), std::move(logPlace), std::move(options)));
}

// A window on a clock that moves only when told; the test builds `window` on `clock`.
struct WindowDriver {
    // The control called `name`, or nullptr.
    template <typename T>
    T* Get(const char* name) const {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    QString Data() const { return Get<QLabel>("lblData")->text(); }
    // The Tags pane's text, which the pane draws from the summary's rows.
    QString Tags() const { return Get<SummaryLabel>("lblTags")->ShownText(); }
    QList<QMessageBox*> Boxes() const { return window->findChildren<QMessageBox*>(); }
    // Open and the port box usable, both timers off.
    bool IsLoaded() const {
        return Get<QPushButton>("cmdOpen")->isEnabled() && Get<QLineEdit>("txtPort")->isEnabled() &&
               !Get<QTimer>("tmrCheckBuffer")->isActive() &&
               !Get<QTimer>("tmrCheckTags")->isActive();
    }

    FakeClock clock;
    std::unique_ptr<frmVeltora> window;
};

}  // namespace veltora::testing
