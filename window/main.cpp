// veltora: the monitor window on the Qt serial link, logging beside the program.

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>

#include <csignal>
#include <memory>

#include "intake/clock.h"
#include "window/command_line.h"
#include "window/frm_veltora.h"
#include "log/packet_log.h"
#include "serial/qt_serial_link.h"

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);  // a reader of any pipe or socket we write may go away
    QCoreApplication::setApplicationName(QStringLiteral("veltora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELTORA_VERSION));

    // A QApplication needs a display and aborts without one; --help and --version must
    // not, so they are answered by a core application first.
    QStringList raw;
    for (int i = 0; i < argc; ++i) raw << QString::fromLocal8Bit(argv[i]);
    if (veltora::AsksForHelpOrVersion(raw)) {
        const QCoreApplication core(argc, argv);
        veltora::PortFromCommandLine(QCoreApplication::arguments());  // prints and ends
    }

    QApplication app(argc, argv);
    QApplication::setDesktopFileName(QStringLiteral("veltora"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/veltora/veltora.png")));

    // Read after the QApplication has taken out its own options (-platform, -style, ...).
    const QString port = veltora::PortFromCommandLine(QApplication::arguments());

    veltora::SystemClock clock;
    veltora::frmVeltora window(std::make_unique<veltora::QtSerialLink>(), clock,
                               veltora::PacketLog(veltora::PacketLog::PathBesideExecutable()));
    if (!port.isEmpty()) window.SetPortText(port);
    window.show();
    return QApplication::exec();
}
