// veltora_capture_probe PORT CAPTURE SECONDS: runs the receive path the window runs
// (TtyLink, the receive tick every 100 ms, the tag tick every 500 ms) on PORT for
// SECONDS with a session capture into CAPTURE, then prints the capture's size and what the
// intake counted. For measuring capture sizes and replay timing against veltora-sim; not a
// test.

#include <QCoreApplication>
#include <QTimer>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "tests/serial/captured_session.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seconds = 0;
    const std::string_view secondsText = argc == 4 ? argv[3] : "";
    const auto parsed =
        std::from_chars(secondsText.data(), secondsText.data() + secondsText.size(), seconds);
    if (argc != 4 || parsed.ec != std::errc() ||
        parsed.ptr != secondsText.data() + secondsText.size() || seconds < 1) {
        std::fprintf(stderr, "usage: veltora_capture_probe PORT CAPTURE SECONDS\n");
        return 2;
    }
    veltora::testing::CapturedSession session{std::string()};
    const QString error = session.Start(QString::fromLocal8Bit(argv[1]), argv[2]);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "veltora_capture_probe: %s\n", qPrintable(error));
        return 1;
    }
    QTimer::singleShot(seconds * 1000, &app, [&] {
        session.ReceiveTick();
        session.Stop();
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    if (const auto failure = session.Capture().TakeFailure()) {
        std::fprintf(stderr, "veltora_capture_probe: %s\n", failure->c_str());
        return 1;
    }
    std::printf("capture_bytes %llu\npackets %.0f\nerrors %lld\nseconds %d\n",
                static_cast<unsigned long long>(session.Capture().Size()),
                session.Intake().dPackets(), static_cast<long long>(session.Intake().lErrors()),
                seconds);
    return 0;
}
