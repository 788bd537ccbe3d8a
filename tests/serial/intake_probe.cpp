// veltora_intake_probe PORT SECONDS: runs the receive path the window runs (TtyLink,
// the receive tick every 100 ms, the tag tick every 500 ms) on PORT for SECONDS, then
// prints what it counted and the CPU time it used, in all and while the link was down.
// For measuring against veltora-sim; not a test.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "intake/packet_intake.h"
#include "serial/tty_link.h"
#include "tests/support/pseudo_terminal.h"

namespace {

// Gives CPU time as a share of one core: 50 ms of CPU over 10 s is 0.5. The zero check matters for
// a run in which the link was never lost, where the down time is 0.
double Percent(std::int64_t cpuNs, std::int64_t wallNs) {
    return wallNs > 0 ? 100.0 * static_cast<double>(cpuNs) / static_cast<double>(wallNs) : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seconds = 0;
    // argv[2] is read only when the count is right; otherwise the text is empty and the check
    // below ends in the usage message.
    const std::string_view secondsText = argc == 3 ? argv[2] : "";
    const auto parsed =
        std::from_chars(secondsText.data(), secondsText.data() + secondsText.size(), seconds);
    // The parse must reach the end of the text, so "10s" is refused although from_chars reads a 10
    // from it.
    if (argc != 3 || parsed.ec != std::errc() ||
        parsed.ptr != secondsText.data() + secondsText.size() || seconds < 1) {
        std::fprintf(stderr, "usage: veltora_intake_probe PORT SECONDS\n");
        return 2;
    }

    veltora::TtyLink link;
    link.SetCommPort(QString::fromLocal8Bit(argv[1]));
    const QString error = link.PortOpen();
    if (!error.isEmpty()) {
        std::fprintf(stderr, "veltora_intake_probe: %s\n", qPrintable(error));
        return 1;
    }
    veltora::SystemClock clock;
    veltora::PacketIntake intake(clock, veltora::PacketLog(std::string()));

    QElapsedTimer wall;
    wall.start();
    // Taken after the port is open, so start-up and opening don't count towards the CPU total.
    const std::int64_t cpuStart = veltora::testing::ProcessCpuNs();
    // -1 means the link is up; a real start is 0 or more on this clock.
    std::int64_t downSinceWall = -1;
    std::int64_t downSinceCpu = 0;
    std::int64_t downWall = 0;
    std::int64_t downCpu = 0;
    int losses = 0;
    QObject::connect(&link, &veltora::TtyLink::linkLost, &app, [&] {
        ++losses;
        downSinceWall = wall.nsecsElapsed();
        downSinceCpu = veltora::testing::ProcessCpuNs();
    });
    // Closes the outage that linkLost began, then sets the mark back to -1 so that the code after
    // the event loop doesn't add it again.
    QObject::connect(&link, &veltora::TtyLink::linkRestored, &app, [&] {
        downWall += wall.nsecsElapsed() - downSinceWall;
        downCpu += veltora::testing::ProcessCpuNs() - downSinceCpu;
        downSinceWall = -1;
    });

    QTimer receiveTick;
    receiveTick.setInterval(100);
    QObject::connect(&receiveTick, &QTimer::timeout, &app,
                     [&] { intake.CheckBuffer(link, false); });
    receiveTick.start();
    QTimer tagTick;
    tagTick.setInterval(500);
    QObject::connect(&tagTick, &QTimer::timeout, &app, [&] { intake.CheckTags(); });
    tagTick.start();
    // A coarse timer may be off by up to 5%, which is 3 s in a run of 60.
    QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, &app, &QCoreApplication::quit);
    app.exec();

    const std::int64_t totalWall = wall.nsecsElapsed();
    const std::int64_t totalCpu = veltora::testing::ProcessCpuNs() - cpuStart;
    // An outage still open at the end has had no linkRestored to add it: a link lost at 8 s of a
    // 10 s run adds its 2 s here.
    if (downSinceWall >= 0) {
        downWall += totalWall - downSinceWall;
        downCpu += veltora::testing::ProcessCpuNs() - downSinceCpu;
    }
    std::printf("veltora_intake_probe: %.0f packets, %lld errors, %zu tags, %d losses\n",
                intake.dPackets(), static_cast<long long>(intake.lErrors()),
                intake.rsTags().RecordCount(), losses);
    std::printf("veltora_intake_probe: CPU %.1f ms in %.1f s: %.3f%% of one core\n",
                static_cast<double>(totalCpu) / 1e6, static_cast<double>(totalWall) / 1e9,
                Percent(totalCpu, totalWall));
    // The percentage is of the down time, not of the run: 10 ms of CPU in 2 s down is 0.5%.
    std::printf("veltora_intake_probe: link down %.1f s: CPU %.1f ms, %.3f%% of one core\n",
                static_cast<double>(downWall) / 1e9, static_cast<double>(downCpu) / 1e6,
                Percent(downCpu, downWall));
    return 0;
}
