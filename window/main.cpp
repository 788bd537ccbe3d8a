// veltora: the monitor window on the Qt serial link, logging beside the program.

#include <QApplication>
#include <QIcon>

#include <memory>

#include "clock.h"
#include "command_line.h"
#include "frm_veltora.h"
#include "packet_log.h"
#include "qt_port_link.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("veltora"));
    QApplication::setApplicationVersion(QStringLiteral(VELTORA_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("veltora"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/veltora/veltora.png")));

    const QString port = veltora::PortFromCommandLine(QApplication::arguments());

    veltora::SystemClock clock;
    veltora::frmVeltora window(std::make_unique<veltora::QtPortLink>(), clock,
                               veltora::PacketLog(veltora::PacketLog::PathBesideExecutable()));
    if (!port.isEmpty()) window.SetPortText(port);
    window.show();
    return QApplication::exec();
}
