// veltora: the monitor window on the Qt serial link.

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QIcon>

#include <csignal>
#include <cstdio>
#include <memory>

#include "intake/clock.h"
#include "log/log_place.h"
#include "log/packet_log.h"
#include "serial/qt_serial_link.h"
#include "window/command_line.h"
#include "window/frm_veltora.h"
#include "window/headless_monitor.h"
#include "window/headless_options.h"
#include "window/window_mqtt.h"

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);  // a reader of any pipe or socket we write may go away
    QCoreApplication::setApplicationName(QStringLiteral("veltora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELTORA_VERSION));

    // Read before any application object exists: a QApplication needs a display and aborts
    // without one, and help, the version and a bad option must not. Qt's own options are
    // accepted here and taken out by the QApplication below.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    // Without a window, on a core application: no display is needed.
    if (veltora::WantsHeadless(arguments)) return veltora::RunHeadless(argc, argv);
    const veltora::ParsedCommandLine parsed = veltora::ParseCommandLine(arguments);
    if (parsed.exit) {
        std::fputs(parsed.exit->out.toLocal8Bit().constData(), stdout);
        std::fputs(parsed.exit->err.toLocal8Bit().constData(), stderr);
        return parsed.exit->status;
    }

    const veltora::LogPlaceSystem system = veltora::RealLogPlaceSystem();
    const veltora::LogPlace logPlace =
        parsed.line.logFile.isEmpty()
            ? veltora::DefaultLogPlace(system)
            : veltora::NamedLogPlace(QFile::encodeName(parsed.line.logFile).toStdString(), system);
    if (!parsed.line.logFile.isEmpty() && logPlace.path.empty()) {
        std::fprintf(stderr, "veltora: %s\n", logPlace.failure.c_str());
        return 2;
    }

    QApplication app(argc, argv);
    QApplication::setDesktopFileName(QStringLiteral("io.github.veltora.Veltora"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/veltora/veltora.png")));

    veltora::SystemClock clock;
    auto link = std::make_unique<veltora::QtSerialLink>();
    veltora::QtSerialLink& linkRef = *link;
    veltora::frmVeltora window(std::move(link), clock,
                               veltora::PacketLog(logPlace.path, logPlace.links));
    window.SetLogPlace(logPlace);
    if (!parsed.line.port.isEmpty()) window.SetPortText(parsed.line.port);
    // Declared after the window, so it says "offline" before the window goes.
    std::unique_ptr<veltora::WindowMqtt> publisher;
    if (parsed.line.mqtt) {
        publisher = std::make_unique<veltora::WindowMqtt>(window, linkRef, clock, *parsed.line.mqtt);
    }
    window.Capture().SetMaxBytes(parsed.line.capture.maxBytes);
    // Armed now, started by "Open".
    if (!parsed.line.capture.file.isEmpty()) {
        window.Capture().Start(parsed.line.capture.file, false);
    }
    window.show();
    return QApplication::exec();
}
