// veltora: the monitor, as a window or (--headless) without one, on the serial link.

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <csignal>
#include <cstdio>
#include <memory>

#include "app/command_line.h"
#include "app/headless_face.h"
#include "intake/clock.h"
#include "log/log_place.h"
#include "serial/tty_link.h"
#include "session/monitor_session.h"
#include "window/frm_veltora.h"

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);  // a reader of any pipe or socket we write may go away
    QCoreApplication::setApplicationName(QStringLiteral("veltora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELTORA_VERSION));

    // Read before any application object exists: a QApplication needs a display and aborts
    // without one, and help, the version and a bad option must not. Qt's own options are
    // accepted here and taken out by the QApplication below.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const veltora::ParsedCommandLine parsed = veltora::ParseCommandLine(arguments);
    if (parsed.exit) {
        std::fputs(parsed.exit->out.toLocal8Bit().constData(), stdout);
        std::fputs(parsed.exit->err.toLocal8Bit().constData(), stderr);
        return parsed.exit->status;
    }
    // Without a window, on a core application: no display is needed.
    if (parsed.line.face == veltora::Face::Headless) {
        return veltora::RunHeadless(parsed.line, argc, argv);
    }

    const veltora::SessionOptions& options = parsed.line.session;
    const veltora::LogPlace logPlace =
        veltora::SessionLogPlace(options.logFile, veltora::RealLogPlaceSystem());
    if (!options.logFile.isEmpty() && logPlace.path.empty()) {
        std::fprintf(stderr, "veltora: %s\n", logPlace.failure.c_str());
        return veltora::kUsageExit;
    }

    QApplication app(argc, argv);
    QApplication::setDesktopFileName(QStringLiteral("io.github.veltora.Veltora"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/veltora/veltora.png")));

    veltora::SystemClock clock;
    veltora::frmVeltora window(std::make_unique<veltora::MonitorSession>(
        clock, std::make_unique<veltora::TtyLink>(), logPlace, options));
    window.show();
    return QApplication::exec();
}
