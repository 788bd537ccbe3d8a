#pragma once
// The environment of a program started by a test as on a machine with no desktop: no X or
// Wayland display, and no platform chosen for Qt. Its state folder is one of the test's
// own, so that no run writes a history into the user's.

#include <QCoreApplication>
#include <QDir>
#include <QProcessEnvironment>
#include <QString>

namespace veltora::testing {

inline QProcessEnvironment NoDisplay() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        env.remove(QString::fromLatin1(name));
    }
    const QString state = QDir::temp().filePath(
        QStringLiteral("veltora-test-state-%1").arg(QCoreApplication::applicationPid()));
    env.insert(QStringLiteral("XDG_STATE_HOME"), state);
    env.remove(QStringLiteral("STATE_DIRECTORY"));
    return env;
}

}  // namespace veltora::testing
