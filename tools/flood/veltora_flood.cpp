// veltora-flood: the real monitor window (offscreen, in process) on the real serial link,
// reading a pseudo-terminal that a thread floods as fast as the link takes the bytes, with
// one kind of hostile input. Samples resident memory while the flood runs and afterwards,
// until it is back under a mark, and checks that every byte written reached the receive
// tick. scripts/flood runs it once per kind.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "intake/clock.h"
#include "log/packet_log.h"
#include "serial/tty_link.h"
#include "tools/drive/process_status.h"
#include "window/frm_veltora.h"

namespace {

// One block of the kind of input, repeated until the flood's size is reached.
std::string Block(const QString& kind) {
    std::string block;
    if (kind == QLatin1String("no_marker")) {
        while (block.size() < 64 * 1024)
            block += "no marker in this line of reader noise 0123456789\n";
    } else if (kind == QLatin1String("crlf")) {
        // Reports ended with CR LF, which ends nothing: one never-ending report.
        while (block.size() < 64 * 1024) block += "RX: 12,345,67,0\r\n";
    } else if (kind == QLatin1String("payload_1mb")) {
        block = "RX: " + std::string(1000 * 1000, '7') + "\n\r";
    } else if (kind == QLatin1String("five_fields")) {
        while (block.size() < 64 * 1024) block += "RX: 12,345,67,0,9\n\r";
    }
    return block;
}

// The window's link, counting the bytes the receive tick takes.
class CountingLink final : public veltora::PortLink {
public:
    CountingLink() {
        connect(&m_link, &veltora::PortLink::linkLost, this, &veltora::PortLink::linkLost);
        connect(&m_link, &veltora::PortLink::linkRestored, this, &veltora::PortLink::linkRestored);
    }

    void SetCommPort(const QString& portText) override { m_link.SetCommPort(portText); }
    QString PortOpen() override { return m_link.PortOpen(); }
    QString DeviceName() const override { return m_link.DeviceName(); }
    std::int64_t InBufferCount() override { return m_link.InBufferCount(); }
    std::string Input() override {
        std::string bytes = m_link.Input();
        m_taken += bytes.size();
        return bytes;
    }
    std::uint64_t Taken() const { return m_taken; }

private:
    veltora::TtyLink m_link;
    std::uint64_t m_taken = 0;
};

}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("veltora-flood"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Floods the monitor window, through its serial link, with one kind of hostile input "
        "(no_marker, crlf, payload_1mb, five_fields) and reports its resident memory."));
    parser.addHelpOption();
    const QCommandLineOption kindOption(QStringLiteral("kind"), QStringLiteral("The input."),
                                        QStringLiteral("KIND"));
    const QCommandLineOption mibOption(QStringLiteral("mib"),
                                       QStringLiteral("MiB to send (default 1024)."),
                                       QStringLiteral("N"), QStringLiteral("1024"));
    const QCommandLineOption settleOption(
        QStringLiteral("settle"),
        QStringLiteral("Seconds to wait at most after the flood for memory to fall under "
                       "--back-under (default 60)."),
        QStringLiteral("S"), QStringLiteral("60"));
    const QCommandLineOption backOption(QStringLiteral("back-under"),
                                        QStringLiteral("The mark in MiB (default 48)."),
                                        QStringLiteral("MIB"), QStringLiteral("48"));
    const QCommandLineOption abortOption(
        QStringLiteral("abort-above"),
        QStringLiteral("Stop the flood when memory passes this many MiB (default 512)."),
        QStringLiteral("MIB"), QStringLiteral("512"));
    parser.addOptions({kindOption, mibOption, settleOption, backOption, abortOption});
    parser.process(app);

    bool ok = false;
    const QString kind = parser.value(kindOption);
    const std::string block = Block(kind);
    const long long mib = parser.value(mibOption).toLongLong(&ok);
    if (block.empty() || !ok || mib < 1) parser.showHelp(2);
    const int settle = parser.value(settleOption).toInt(&ok);
    if (!ok || settle < 0) parser.showHelp(2);
    const long backUnderKiB = parser.value(backOption).toLong(&ok) * 1024;
    if (!ok || backUnderKiB <= 0) parser.showHelp(2);
    const long abortAboveKiB = parser.value(abortOption).toLong(&ok) * 1024;
    if (!ok || abortAboveKiB <= 0) parser.showHelp(2);
    const std::uint64_t total = static_cast<std::uint64_t>(mib) * 1024 * 1024;

    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("veltora-flood: openpty");
        return 1;
    }
    ::close(slave);  // the monitor opens it by name
    // Non-blocking, so that the writer never sleeps where it cannot see a stop.
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    veltora::SystemClock clock;
    auto counting = std::make_unique<CountingLink>();
    CountingLink* link = counting.get();
    veltora::frmVeltora window(std::make_unique<veltora::MonitorSession>(
        clock, std::move(counting), veltora::LogPlaceAt("/dev/null")));
    window.SetPortText(QString::fromLocal8Bit(name));
    window.show();
    auto* open = window.findChild<QPushButton*>(QStringLiteral("cmdOpen"));
    open->click();
    if (open->isEnabled()) {
        std::fprintf(stderr, "veltora-flood: could not open %s\n", name);
        return 1;
    }
    const long rssBeforeKiB = veltora::StatusKiB("VmRSS");
    int losses = 0;
    QObject::connect(link, &veltora::PortLink::linkLost, &app,
                     [&losses](const QString& device, const QString& reason) {
                         ++losses;
                         std::fprintf(stderr, "veltora-flood: lost %s: %s\n", qPrintable(device),
                                      qPrintable(reason));
                     });
    QObject::connect(&window, &veltora::frmVeltora::reported, &app, [](const QString& message) {
        std::fprintf(stderr, "veltora-flood: reported: %s\n", qPrintable(message));
    });

    // The writer blocks whenever the link has stopped reading: that is the point.
    std::atomic<std::uint64_t> written{0};
    std::atomic<bool> writeFailed{false};
    std::atomic<bool> writerDone{false};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::uint64_t sent = 0;
        while (sent < total && !writeFailed && !stop) {
            const std::size_t at = static_cast<std::size_t>(sent % block.size());
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(block.size() - at, total - sent));
            // Waits for room a tenth of a second at a time, so that a stop is seen.
            pollfd room{master, POLLOUT, 0};
            if (::poll(&room, 1, 100) == 0) continue;
            const ssize_t n = ::write(master, block.data() + at, want);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                writeFailed = true;
                break;
            }
            sent += static_cast<std::uint64_t>(n);
            written = sent;
        }
        writerDone = true;
    });

    QElapsedTimer clockWall;
    clockWall.start();
    long peakFloodKiB = 0;
    double floodSeconds = -1;
    double settledAfter = -1;
    long rssEndKiB = 0;
    bool aborted = false;
    // Read while the window lives: quitting closes it, and closing it deletes its link.
    std::uint64_t taken = 0;
    double packets = 0;
    QTimer sampler;
    sampler.setInterval(100);
    QObject::connect(&sampler, &QTimer::timeout, &app, [&] {
        const long rss = veltora::StatusKiB("VmRSS");
        const double now = static_cast<double>(clockWall.elapsed()) / 1000.0;
        if (floodSeconds < 0) {
            peakFloodKiB = std::max(peakFloodKiB, rss);
            if (rss > abortAboveKiB) {
                aborted = true;
                QApplication::quit();
                return;
            }
            // The flood ends when the writer is through and the tick has taken every byte.
            taken = link->Taken();
            if (writerDone && taken >= written) floodSeconds = now;
            return;
        }
        rssEndKiB = rss;
        packets = window.Intake().dPackets();
        if (rss < backUnderKiB) {
            settledAfter = now - floodSeconds;
            QApplication::quit();
        } else if (now - floodSeconds > settle) {
            QApplication::quit();
        }
    });
    sampler.start();
    QApplication::exec();
    stop = true;
    writer.join();

    std::printf("kind %s\n", qPrintable(kind));
    std::printf("bytes_written %llu\n", static_cast<unsigned long long>(written.load()));
    std::printf("bytes_taken_by_tick %llu\n", static_cast<unsigned long long>(taken));
    std::printf("write_failed %d\n", writeFailed ? 1 : 0);
    std::printf("link_losses %d\n", losses);
    std::printf("aborted_above_mark %d\n", aborted ? 1 : 0);
    std::printf("flood_seconds %.1f\n", floodSeconds);
    std::printf("rss_kib_before %ld\n", rssBeforeKiB);
    std::printf("rss_kib_peak_sampled %ld\n", peakFloodKiB);
    std::printf("rss_kib_peak %ld\n", veltora::StatusKiB("VmHWM"));
    std::printf("rss_kib_end %ld\n", rssEndKiB);
    std::printf("settled_after_s %.1f\n", settledAfter);
    std::printf("packets %.0f\n", packets);
    if (master >= 0) ::close(master);
    return 0;
}
