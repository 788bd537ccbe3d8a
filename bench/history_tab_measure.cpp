// Measures the tag view's History tab on a history file (scripts/measure-history-tab): the
// time from bringing the tab forward (it is made then) to its first paint with the timeline, the
// frames while it scrolls a week, and how late a 100 ms tick runs on the main thread meanwhile.
// With
// --shot-day and --shot-week it also writes pictures of the tab over the last day and week.
// Usage: veltora_history_tab_measure FILE [--names CSV] [--shot-day PNG] [--shot-week PNG]
//                                    [--tag TAG]

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "names/tag_names.h"
#include "tagview/history_panel.h"
#include "tagview/tag_view.h"
#include "tagview/timeline_view.h"

using namespace veltora;

namespace {

// Runs the event loop until the panel shows an answer (or 10 s pass).
bool WaitShown(HistoryPanel& panel) {
    QEventLoop loop;
    QObject::connect(&panel, &HistoryPanel::shown, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, [&loop] { loop.exit(1); });
    return loop.exec() == 0;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[i];
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    if (args.isEmpty()) {
        std::fprintf(stderr,
                     "usage: veltora_history_tab_measure FILE [--names CSV] "
                     "[--shot-day PNG] [--shot-week PNG] [--tag TAG]\n");
        return 2;
    }
    const QString file = args.takeFirst();
    QString shotDay, shotWeek, namesFile;
    std::int64_t tag = -1;
    while (args.size() >= 2) {
        const QString option = args.takeFirst();
        const QString value = args.takeFirst();
        if (option == QLatin1String("--shot-day")) shotDay = value;
        if (option == QLatin1String("--shot-week")) shotWeek = value;
        if (option == QLatin1String("--names")) namesFile = value;
        if (option == QLatin1String("--tag")) tag = value.toLongLong();
    }
    TagNames names(namesFile.toStdString(), !namesFile.isEmpty());
    names.Check();

    // The tag view as the window opens it, on a run that heard nothing yet.
    SystemClock clock;
    TagTable table;
    TagHistory history;
    TagView view(table, history, clock);
    view.resize(1040, 760);
    view.SetNames(&names);
    view.SetHistoryFile(file, false);
    view.show();
    app.processEvents();
    QElapsedTimer opened;
    opened.start();
    view.ShowHistoryTab();
    // What the main thread spends at once on opening (making the tab's widgets and asking
    // the worker): the most a tick can wait for it.
    const double madeMs = static_cast<double>(opened.nsecsElapsed()) / 1e6;
    HistoryPanel& panel = *view.HistoryTab();
    if (!WaitShown(panel)) {
        std::fprintf(stderr, "no answer from %s within 10 s\n", qPrintable(file));
        return 1;
    }
    panel.View()->viewport()->repaint();
    const double firstPaintMs = static_cast<double>(opened.nsecsElapsed()) / 1e6;
    std::printf(
        "open the History tab, last day: first paint with the timeline after %.1f ms "
        "(%zu tags); the main thread busy %.1f ms of it making the tab\n",
        firstPaintMs, panel.Shown().rows.size(), madeMs);
    if (tag >= 0) {
        panel.PickTag(tag);
        WaitShown(panel);
    }
    app.processEvents();
    if (!shotDay.isEmpty()) view.grab().save(shotDay);

    QElapsedTimer week;
    week.start();
    panel.ShowLast(HistoryPanel::Span::Week);
    WaitShown(panel);
    if (tag >= 0) WaitShown(panel);
    panel.View()->viewport()->repaint();
    std::printf("last week: shown after %.1f ms\n", static_cast<double>(week.nsecsElapsed()) / 1e6);
    app.processEvents();
    if (!shotWeek.isEmpty()) view.grab().save(shotWeek);

    // Scroll back a week and forth again at 60 steps a second, as a drag does, with the
    // event loop running: every step repaints the timeline, and a 100 ms tick runs beside.
    std::vector<double> frames, lateness;
    QElapsedTimer tickClock;
    tickClock.start();
    std::int64_t lastTick = -1;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(100);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const std::int64_t now = tickClock.elapsed();
        if (lastTick >= 0) lateness.push_back(static_cast<double>(now - lastTick - 100));
        lastTick = now;
    });
    tick.start();
    const std::int64_t span = panel.View()->ToMs() - panel.View()->FromMs();
    constexpr int kSteps = 240;  // a week back in 120 steps, and forward again
    int step = 0;
    QEventLoop loop;
    QTimer scroll;
    scroll.setTimerType(Qt::PreciseTimer);
    QObject::connect(&scroll, &QTimer::timeout, [&] {
        if (step == kSteps) {
            loop.quit();
            return;
        }
        panel.View()->Pan(step < kSteps / 2 ? -span / (kSteps / 2) : span / (kSteps / 2));
        QElapsedTimer frame;
        frame.start();
        panel.View()->viewport()->repaint();
        frames.push_back(static_cast<double>(frame.nsecsElapsed()) / 1e6);
        ++step;
    });
    scroll.start(16);
    loop.exec();
    scroll.stop();
    // And the ticks while one long question runs alone: every visit of 30 days.
    panel.ShowSpan(panel.View()->ToMs() - TimelineView::kMaxSpanMs / 2, panel.View()->ToMs());
    std::vector<double> queryLateness;
    const std::size_t before = lateness.size();
    WaitShown(panel);
    queryLateness.assign(lateness.begin() + static_cast<std::ptrdiff_t>(before), lateness.end());
    tick.stop();

    std::printf(
        "scroll a week back and forth in %d steps: frame median %.2f ms, p99 %.2f ms, "
        "max %.2f ms; questions cancelled %llu\n",
        kSteps, Percentile(frames, 0.5), Percentile(frames, 0.99), Percentile(frames, 1.0),
        static_cast<unsigned long long>(panel.Worker().Cancelled()));
    std::printf("100 ms tick while scrolling: lateness median %.1f ms, max %.1f ms (%zu ticks)\n",
                Percentile(lateness, 0.5), Percentile(lateness, 1.0), lateness.size());
    std::printf("100 ms tick during a 31-day question: lateness max %.1f ms (%zu ticks); %s\n",
                Percentile(queryLateness, 1.0), queryLateness.size(),
                qPrintable(panel.findChild<QWidget*>(QStringLiteral("lblHistoryStatus"))
                               ->property("text")
                               .toString()));
    return 0;
}
