#pragma once
// The environment of a program started by a test as on a machine with no desktop: no X or
// Wayland display, and no platform chosen for Qt.

#include <QProcessEnvironment>
#include <QString>

namespace veltora::testing {

inline QProcessEnvironment NoDisplay() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        env.remove(QString::fromLatin1(name));
    }
    return env;
}

}  // namespace veltora::testing
