#pragma once
// The command line of the monitor without a window:
// veltora --headless [--log] [--log-file PATH] [--mqtt URL ...] PORT

#include <QString>
#include <QStringList>
#include <optional>

#include "mqtt/mqtt_settings.h"
#include "window/capture_options.h"

namespace veltora {

// The exit status for a bad command line.
inline constexpr int kUsageExit = 2;

struct HeadlessOptions {
    QString port;  // as typed: a port number or a device
    bool log = false;
    QString logFile;  // empty: the window's log place
    std::optional<MqttSettings> mqtt;
    CaptureOptions capture;  // --capture, --capture-max
};

// Whether `arguments` (the program name first) ask for the monitor without a window:
// "--headless" before any "--". Needs no application object.
bool WantsHeadless(const QStringList& arguments);

// Reads `arguments` (the program name first); needs a QCoreApplication. --help and
// --version print to standard output and end the program with status 0; a bad option, a
// bad --mqtt URL or companion option, a missing PORT or more than one print the reason to
// standard error and end it with status 2.
HeadlessOptions HeadlessFromCommandLine(const QStringList& arguments);

}  // namespace veltora
