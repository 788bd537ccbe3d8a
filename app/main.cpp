// veltora: the monitor in a window on the serial link; with --headless it runs
// veltora-headless, the monitor without one.

#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/large_blocks.h"
#include "app/site_web.h"
#include "app/stop_signals.h"
#include "intake/clock.h"
#include "log/log_place.h"
#include "serial/tty_link.h"
#include "session/monitor_session.h"
#include "site/site_face.h"
#include "sitewindow/site_window.h"
#include "web/web_server.h"
#include "window/frm_veltora.h"

namespace {

// Replaces this process with the veltora-headless beside this program, given every
// argument but --headless (before any "--"), so that no process of the headless face maps
// the desktop libraries this one links. Returns only on failure, with the exit status
// after saying why on standard error.
int RunHeadlessProgram(int argc, char* argv[]) {
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) {
        std::fprintf(stderr, "veltora: cannot find this program's folder: %s\n",
                     std::strerror(errno));
        return 1;
    }
    self.resize(static_cast<std::size_t>(n));
    const std::string program = self.substr(0, self.rfind('/') + 1) + veltora::kHeadlessProgram;
    std::vector<char*> arguments{const_cast<char*>(program.c_str())};
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        if (options && std::strcmp(argv[i], "--") == 0) options = false;
        if (options && std::strcmp(argv[i], "--headless") == 0) continue;
        arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    ::execv(program.c_str(), arguments.data());
    std::fprintf(stderr, "veltora: cannot run %s (the package veltora-headless has it): %s\n",
                 program.c_str(), std::strerror(errno));
    return errno == ENOENT ? 127 : 126;
}

bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

int main(int argc, char* argv[]) {
    veltora::MapLargeBlocksApart();
    std::signal(SIGPIPE, SIG_IGN);  // a reader of any pipe or socket we write may go away
    QCoreApplication::setApplicationName(QStringLiteral("veltora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELTORA_VERSION));

    // Read before any application object exists: a QApplication needs a display and aborts
    // without one, and help, the version and a bad option must not. Qt's own options are
    // accepted here and taken out by the QApplication below.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    if (veltora::FaceOf(arguments) == veltora::Face::Headless) {
        return RunHeadlessProgram(argc, argv);
    }
    const veltora::ParsedCommandLine parsed = veltora::ParseCommandLine(arguments);
    if (parsed.exit) {
        std::fputs(parsed.exit->out.toLocal8Bit().constData(), stdout);
        std::fputs(parsed.exit->err.toLocal8Bit().constData(), stderr);
        return parsed.exit->status;
    }

    const veltora::SessionOptions& options = parsed.line.session;
    const veltora::LogPlace logPlace =
        veltora::SessionLogPlace(options.logFile, veltora::RealLogPlaceSystem());
    if (!options.logFile.isEmpty() && logPlace.path.empty()) {
        std::fprintf(stderr, "veltora: %s\n", logPlace.failure.c_str());
        return veltora::kUsageExit;
    }
    // Qt would abort without a display; a chosen platform (offscreen, say) may need none.
    if (!parsed.line.platformGiven && !Set("QT_QPA_PLATFORM") && !Set("DISPLAY") &&
        !Set("WAYLAND_DISPLAY")) {
        std::fputs(parsed.line.site
                       ? "veltora: no display for the window (DISPLAY and WAYLAND_DISPLAY are "
                         "unset); without a desktop run veltora --headless --site URL\n"
                       : "veltora: no display for the window (DISPLAY and WAYLAND_DISPLAY are "
                         "unset); without a desktop run veltora --headless PORT\n",
                   stderr);
        return veltora::kUsageExit;
    }

    QApplication app(argc, argv);
    QApplication::setDesktopFileName(QStringLiteral("io.github.veltora.Veltora"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/veltora/veltora.png")));

    veltora::SystemClock clock;
    if (parsed.line.site) {
        veltora::SiteWindow site(std::make_unique<veltora::SiteFace>(*parsed.line.site, clock));
        veltora::SiteWebSource source(site.Face(), clock);
        QString siteWebFailure;
        const std::unique_ptr<veltora::WebServer> siteWeb =
            veltora::ServeSource(source, parsed.line.web, siteWebFailure);
        if (!siteWebFailure.isEmpty()) {
            std::fprintf(stderr, "veltora: %s\n", qPrintable(siteWebFailure));
            return veltora::kUsageExit;
        }
        veltora::StopSignals siteSignals;
        if (const QString failure = siteSignals.Install(); !failure.isEmpty()) {
            std::fprintf(stderr, "veltora: %s\n", qPrintable(failure));
            return 1;
        }
        QObject::connect(&siteSignals, &veltora::StopSignals::arrived, &site,
                         [&site](int) { site.close(); });
        site.show();
        return QApplication::exec();
    }
    veltora::frmVeltora window(std::make_unique<veltora::MonitorSession>(
        clock, std::make_unique<veltora::TtyLink>(), logPlace, options));
    // A signal closes the window as its close button does: the port released, the broker
    // told "offline", exit status 0.
    veltora::StopSignals stopSignals;
    if (const QString failure = stopSignals.Install(); !failure.isEmpty()) {
        std::fprintf(stderr, "veltora: %s\n", qPrintable(failure));
        return 1;
    }
    QObject::connect(&stopSignals, &veltora::StopSignals::arrived, &window,
                     [&window](int) { window.close(); });
    QString webFailure;
    const std::unique_ptr<veltora::WebServer> web =
        veltora::ServeSession(window.Session(), parsed.line.web, webFailure);
    if (!webFailure.isEmpty()) {
        std::fprintf(stderr, "veltora: %s\n", qPrintable(webFailure));
        return veltora::kUsageExit;
    }
    window.show();
    return QApplication::exec();
}
