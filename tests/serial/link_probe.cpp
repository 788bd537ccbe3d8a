// Opens a device with the tty link, as a monitor run by whoever starts the probe would:
// prints "open" or "refused: <message>", keeps the device HOLD_MS milliseconds when open,
// then closes it. Exit status 0 when it opened, 1 when refused, 2 for a bad command line.
// The tests run it as an unprivileged user (setpriv) to see what such a user meets.
// Usage: veltora_link_probe DEVICE [HOLD_MS]

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <string>

#include "serial/tty_link.h"

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: veltora_link_probe DEVICE [HOLD_MS]\n");
        return 2;
    }
    const int holdMs = argc == 3 ? std::stoi(argv[2]) : 0;
    veltora::TtyLink link;
    link.SetCommPort(QString::fromLocal8Bit(argv[1]));
    const QString failure = link.PortOpen();
    if (!failure.isEmpty()) {
        std::printf("refused: %s\n", qPrintable(failure));
        return 1;
    }
    std::printf("open\n");
    std::fflush(stdout);
    QTimer::singleShot(holdMs, &app, &QCoreApplication::quit);
    QCoreApplication::exec();
    return 0;
}
