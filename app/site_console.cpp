/*
 * Runs the site monitor on a console until a signal ends it. The SiteFace does the work and
 * reports through signals: moves go to standard output, bad payloads and the broker's state to
 * standard error. A timer adds a summary line and the history's problems when they differ from the
 * last ones. Everything is connected, and the web page is up, before the face starts, so its first
 * reports are not lost.
 */
#include "app/site_console.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>

#include "app/headless_face.h"
#include "app/site_web.h"
#include "app/stop_signals.h"
#include "intake/clock.h"
#include "site/site_face.h"
#include "site/site_output.h"
#include "web/web_server.h"

namespace veltora {
namespace {

// The figures come from the picture as it stands now. The timer compares whole lines, so a field
// that changes by itself, such as a time, would make a line print at every tick.
std::string SummaryLine(const SiteFace& face) {
    const SitePicture& picture = face.Picture();
    const auto [online, reading, gone] = picture.Count();
    // Six numbers of at most 20 digits and the fixed words stay under 200 characters; a longer
    // field added later would be cut, not overrun.
    char line[256];
    std::snprintf(line, sizeof line,
                  "site: readers=%zu online=%zu reading=%zu tags=%zu gone=%zu bad=%llu mqtt=%s",
                  picture.Readers().size(), online, reading, picture.TagCount(), gone,
                  static_cast<unsigned long long>(face.BadTotal()), face.IsUp() ? "up" : "down");
    return line;
}

}  // namespace

int RunSiteHeadless(const CommandLine& line, int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    StopSignals stopSignals;
    if (const QString failure = stopSignals.Install(); !failure.isEmpty()) {
        std::fprintf(stderr, "veltora: %s\n", qPrintable(failure));
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);

    SystemClock clock;
    SiteFace face(*line.site, clock);
    // Written at each move, flushed once the drain that made them is done: a site's first
    // placements are a line a tag, and a flush each was a write each.
    QObject::connect(&face, &SiteFace::moved, &app, [](const SiteMove& move) {
        std::printf("%s\n", SiteMoveLine(move, std::nullopt).c_str());
    });
    // Into a pipe or a file stdout is buffered in blocks, so without this flush a few moves could
    // wait there unseen.
    QObject::connect(&face, &SiteFace::changed, &app, [] { std::fflush(stdout); });
    QObject::connect(&face, &SiteFace::badInput, &app, [](BadInput kind, const QString& topic) {
        std::fprintf(stderr,
                     "veltora: %s: a payload that is %s, ignored (further ones are only "
                     "counted)\n",
                     qPrintable(topic), BadInputText(kind));
        std::fflush(stderr);
    });
    QObject::connect(&face, &SiteFace::stateChanged, &app, [](bool up, const QString& reason) {
        if (up) {
            std::fputs("veltora: site broker connected\n", stderr);
        } else {
            std::fprintf(stderr, "veltora: %s\n", qPrintable(reason));
        }
        std::fflush(stderr);
    });
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    QTimer summary;
    // The timer's slot holds both by reference; it runs inside exec() below, while they still
    // exist.
    std::string lastSummary;
    std::string lastHistory;
    // Milliseconds: without a given pace, 1000 on a terminal and 60000 into a file or a pipe. The
    // first summary comes one full interval after the start.
    summary.setInterval(line.statusEvery.value_or(terminal ? 1 : 60) * 1000);
    QObject::connect(&summary, &QTimer::timeout, &app, [&face, &lastSummary, &lastHistory] {
        // A history that cannot be written is said once, as the monitor's face says it.
        if (std::string history = face.HistoryText().value_or(std::string());
            history != lastHistory) {
            // rfind from position 0 tests how the text begins: a history that is on, or no text,
            // is not a problem to report.
            if (history.rfind("history on", 0) != 0 && !history.empty())
                std::fprintf(stderr, "veltora: %s\n", history.c_str());
            // Kept for good states too, so a problem that goes away and comes back is said again.
            lastHistory = std::move(history);
        }
        std::string now = SummaryLine(face);
        if (now == lastSummary) return;
        std::printf("%s\n", now.c_str());
        std::fflush(stdout);
        lastSummary = std::move(now);
    });
    // The face is stopped before the event loop is told to end, and exit(0) becomes this
    // function's result.
    QObject::connect(&stopSignals, &StopSignals::arrived, &app, [&face](int signal) {
        if (signal == SIGHUP) return;  // as the monitor's face: a closed terminal goes on
        face.Stop();
        QCoreApplication::exit(0);
    });
    SiteWebSource source(face, clock);
    QString webFailure;
    // Declared after the source, the face and the clock, so the server is destroyed before them.
    const std::unique_ptr<WebServer> web = ServeSource(source, line.web, webFailure);
    // A page that cannot be served ends the run before the face has started.
    if (!SayPage(web.get(), webFailure)) return kUsageExit;
    face.Start();
    summary.start();
    return QCoreApplication::exec();
}

}  // namespace veltora
