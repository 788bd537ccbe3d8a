// The yardstick of scripts/measure-link: what a minimal Qt program pays to read the line.
// QSerialPort at 115200 8N1, readyRead connected to a slot that reads all there is and
// counts the reports (lines ended LF CR), and nothing else: no intake, no tag table, no
// window. At SIGTERM or SIGINT it prints "lines=N bytes=B" on standard output and exits 0;
// when the port fails (the reader went away) it prints the same and exits 1.
// Usage: veltora_bare_serial_reader DEVICE

#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QString>
#include <csignal>
#include <cstdint>
#include <cstdio>

namespace {

int stopPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(stopPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: veltora_bare_serial_reader DEVICE\n");
        return 2;
    }
    if (::pipe(stopPipe) != 0) {
        std::perror("veltora_bare_serial_reader: pipe");
        return 1;
    }
    // The signal only writes a byte; the event loop sees it and quits.
    QSocketNotifier stopNotifier(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    QSerialPort port;
    port.setPortName(QString::fromLocal8Bit(argv[1]));
    port.setBaudRate(QSerialPort::Baud115200);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
    if (!port.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "veltora_bare_serial_reader: %s: %s\n", argv[1],
                     qPrintable(port.errorString()));
        return 1;
    }

    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    bool afterLf = false;  // the last byte read was LF: a CR next ends a report
    QObject::connect(&port, &QSerialPort::readyRead, [&] {
        const QByteArray data = port.readAll();
        bytes += static_cast<std::uint64_t>(data.size());
        for (const char c : data) {
            if (afterLf && c == '\r') ++lines;
            afterLf = c == '\n';
        }
    });
    QObject::connect(&port, &QSerialPort::errorOccurred, [&](QSerialPort::SerialPortError error) {
        if (error == QSerialPort::NoError) return;
        std::fprintf(stderr, "veltora_bare_serial_reader: %s\n", qPrintable(port.errorString()));
        app.exit(1);
    });

    const int status = app.exec();
    std::printf("lines=%llu bytes=%llu\n", static_cast<unsigned long long>(lines),
                static_cast<unsigned long long>(bytes));
    std::fflush(stdout);
    return status;
}
