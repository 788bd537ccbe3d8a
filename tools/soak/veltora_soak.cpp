// veltora-soak: the real monitor window, driven in process on the offscreen platform,
// against a reader for a given time; samples its own CPU time and resident memory from
// /proc and prints them with the window's counters at the end. scripts/soak runs it
// against veltora-sim.

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "intake/clock.h"
#include "log/packet_log.h"
#include "serial/tty_link.h"
#include "tools/drive/process_status.h"
#include "window/frm_veltora.h"

namespace {

// Measures what the monitor window costs while it runs for a set time against a port. main opens
// the port by clicking the window's own button, then lets the event loop run while a one-second
// timer adds to a list of samples. A single-shot timer takes the last sample and quits the loop;
// only then are the samples reduced to figures and printed with the window's counters. The signal
// handlers and the sampler share locals of main by reference, so those locals must stay in scope
// while the loop runs.
struct Sample {
    double seconds;     // since the port was opened
    double cpuSeconds;  // user + system time of this process
    long rssKiB;
};

// utime and stime are fields 14 and 15 of /proc/self/stat, after the command name in
// parentheses (which may itself hold spaces).
double CpuSeconds() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Searches from the end because the command name may hold a ")" of its own; the fields after
    // it do not.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1.0;
    // Skips the ")" and the space after it, so the first word read is field 3, which is where k
    // starts.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int k = 3; k <= 15 && rest >> field; ++k) {
        if (k == 14) utime = std::stoull(field);
        if (k == 15) stime = std::stoull(field);
    }
    // The kernel counts these in clock ticks: at 100 ticks a second, utime 250 and stime 50 give
    // 3.0 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char* argv[]) {
    // Must come before the QApplication, which picks its platform plugin as it is constructed. A
    // platform already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("veltora-soak"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Runs the monitor window in process against a reader and reports its CPU time, "
        "resident memory and counters. With --idle it opens a pseudo-terminal of its own "
        "that never sends anything."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("The port to open (a device or link)."),
                                        QStringLiteral("PORT"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
                                           QStringLiteral("How long to run (default 60)."),
                                           QStringLiteral("S"), QStringLiteral("60"));
    const QCommandLineOption warmupOption(
        QStringLiteral("warmup"),
        QStringLiteral("Seconds before memory growth is measured (default 60)."),
        QStringLiteral("S"), QStringLiteral("60"));
    const QCommandLineOption logOption(QStringLiteral("log"),
                                       QStringLiteral("Check \"Log Data\", logging to FILE."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption idleOption(QStringLiteral("idle"),
                                        QStringLiteral("Open a silent pseudo-terminal."));
    parser.addOptions({portOption, secondsOption, warmupOption, logOption, idleOption});
    parser.process(app);

    bool ok = false;
    const int seconds = parser.value(secondsOption).toInt(&ok);
    // showHelp ends the process with this exit code, so the code below can rely on a run of at
    // least one second.
    if (!ok || seconds < 1) parser.showHelp(2);
    const int warmup = parser.value(warmupOption).toInt(&ok);
    if (!ok || warmup < 0) parser.showHelp(2);

    QString port = parser.value(portOption);
    // Stays -1 without --idle, which is how the end of main knows there is nothing to close.
    int master = -1;
    if (parser.isSet(idleOption)) {
        int slave = -1;
        char name[256] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            std::perror("veltora-soak: openpty");
            return 1;
        }
        ::close(slave);  // the monitor opens it by name; the master keeps the line up
        // With --idle this replaces whatever --port gave.
        port = QString::fromLocal8Bit(name);
    }
    if (port.isEmpty()) parser.showHelp(2);

    veltora::SystemClock clock;
    const std::string logPath = parser.value(logOption).toStdString();
    // The clock is declared before the window, so it is destroyed after it. Without --log the log
    // place is /dev/null, and "Log Data" is left as the window sets it.
    veltora::frmVeltora window(std::make_unique<veltora::MonitorSession>(
        clock, std::make_unique<veltora::TtyLink>(),
        veltora::LogPlaceAt(logPath.empty() ? "/dev/null" : logPath)));
    window.SetPortText(port);
    window.show();
    auto* open = window.findChild<QPushButton*>(QStringLiteral("cmdOpen"));
    open->click();
    // The click returns no result, so the button tells it: still enabled afterwards is taken as a
    // failed open.
    if (open->isEnabled()) {
        std::fprintf(stderr, "veltora-soak: could not open %s\n", qPrintable(port));
        return 1;
    }
    // Checked through the box itself, so that logging starts by the window's own path, and only
    // once the port is open.
    if (!logPath.empty()) window.findChild<QCheckBox*>(QStringLiteral("chkLog"))->setChecked(true);

    int losses = 0;
    int failures = 0;
    // Connected after the open, so the counts cover the run alone. If no such child is found,
    // link_losses stays 0.
    if (auto* link = window.findChild<veltora::PortLink*>(QStringLiteral("oCom"))) {
        QObject::connect(link, &veltora::PortLink::linkLost, &app, [&losses] { ++losses; });
    }
    QObject::connect(&window, &veltora::frmVeltora::reported, &app,
                     [&failures](const QString& message) {
                         ++failures;
                         std::fprintf(stderr, "veltora-soak: reported: %s\n", qPrintable(message));
                     });

    std::vector<Sample> samples;
    QElapsedTimer elapsed;
    elapsed.start();
    const auto sample = [&] {
        samples.push_back({static_cast<double>(elapsed.elapsed()) / 1000.0, CpuSeconds(),
                           veltora::StatusKiB("VmRSS")});
    };
    // A sample before the loop starts gives the baseline for CPU time and ensures that the list is
    // not empty when front() is read.
    sample();
    QTimer sampler;
    sampler.setInterval(1000);
    QObject::connect(&sampler, &QTimer::timeout, &app, sample);
    sampler.start();
    QTimer::singleShot(seconds * 1000, &app, [&] {
        // The run seldom ends on a tick of the sampler, so the end gets a sample of its own.
        sample();
        QApplication::quit();
    });
    QApplication::exec();

    // CPU over the whole run and memory growth from the end of the warm-up to the end.
    const Sample& first = samples.front();
    const Sample& last = samples.back();
    const Sample* warm = &first;
    long peak = 0;
    for (const Sample& s : samples) {
        // Ends on the last sample not later than the warm-up: with 60 and samples at 59.9 and 60.9
        // it is the one at 59.9. If the warm-up outlasts the run, it is the final sample and the
        // growth prints as 0.
        if (s.seconds <= warmup) warm = &s;
        if (s.rssKiB > peak) peak = s.rssKiB;
    }
    // Taken as differences, so the CPU time spent on startup does not count: 1.5 CPU seconds over
    // 60 seconds give 2.5. Several busy threads can take it above 100.
    const double cpuPercent =
        100.0 * (last.cpuSeconds - first.cpuSeconds) / (last.seconds - first.seconds);
    std::printf("seconds %.1f\n", last.seconds - first.seconds);
    std::printf("cpu_percent %.3f\n", cpuPercent);
    std::printf("rss_kib_after_warmup %ld\n", warm->rssKiB);
    std::printf("rss_kib_end %ld\n", last.rssKiB);
    std::printf("rss_kib_peak %ld\n", peak);
    std::printf("rss_growth_kib %ld\n", last.rssKiB - warm->rssKiB);
    // The trend, a line a minute: growth that goes on shows here before it shows in total.
    long printed = 0;
    for (const Sample& s : samples) {
        // Timer ticks drift, so the time is rounded to the nearest second: 59.6 and 60.4 both give
        // 60, and the second is dropped as already printed. Since printed starts at 0, the sample
        // at second 0 is dropped too.
        const auto whole = static_cast<long>(s.seconds + 0.5);
        if (whole % 60 != 0 || whole == printed) continue;
        std::printf("rss_kib_at_s %ld %ld\n", whole, s.rssKiB);
        printed = whole;
    }
    std::printf("link_losses %d\n", losses);
    std::printf("failures_reported %d\n", failures);
    std::printf("packets %.0f\n", window.Intake().dPackets());
    std::printf("errors %lld\n", static_cast<long long>(window.Intake().lErrors()));
    // Closing the master hangs up the line, so it waits until the counters have been printed.
    if (master >= 0) ::close(master);
    return 0;
}
