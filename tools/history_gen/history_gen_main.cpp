// veltora-history-gen: writes a history for many tags on simulated time through the
// monitor's own visits, feed and writer (history/history_feed.h), for benchmarks, tests
// and screenshots; with --measure, times what keeping the history costs at the full line.

#include <getopt.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "history/history_feed.h"

namespace {

using veltora::ClockReading;
using veltora::HistoryFeed;
using veltora::HistorySettings;
using veltora::PresenceEvent;
using veltora::VisitOptions;

// Drives a HistoryFeed with made-up tag traffic on a simulated clock that ends at the real
// present, without waiting for time to pass. main reads the options and takes one of two paths:
// filling whole days, or timing the history's CPU against the same traffic made without a feed. In
// both, Simulate steps through the seconds and asks a chooser lambda for each second's reports,
// and the chooser asks Presence which tags are there. A feed goes through StartWriting, Simulate
// and Stop in that order, and the file's size is read after the feed is gone.
constexpr const char* kUsage =
    "Usage: veltora-history-gen --history FILE [OPTIONS]\n"
    "\n"
    "Writes DAYS of history for TAGS tags that come and go into FILE, through the\n"
    "monitor's own visits and writer, on simulated time ending now.\n"
    "\n"
    "  --history FILE    the history file (made if missing; refused as the monitor\n"
    "                    refuses it)\n"
    "  --tags N          tags (default 200)\n"
    "  --days D          days of history (default 30)\n"
    "  --per-minute N    reports of a present tag a minute (default 6; handed to the\n"
    "                    writer once a simulated minute)\n"
    "  --reader NAME     the reader's name (default gen/ttyUSB0)\n"
    "  --seed N          the same history for the same seed (default 1)\n"
    "  --measure S       instead: S simulated seconds at the full line (--rate reports a\n"
    "                    second over the tags, handed over once a second as the monitor\n"
    "                    does), and print the CPU the history took and the file's growth\n"
    "  --rate R          reports a second for --measure (default 460, the full line at\n"
    "                    115200 baud)\n"
    "  --all-present     every tag present all the time (the most rows a day)\n"
    "\n"
    "Exit status: 0 done, 1 the history could not be written, 2 a bad option.\n";

// The defaults match the usage text and must change together with it. A measureSeconds of 0
// selects the path that fills days; --measure accepts only 1 and up, so any accepted value selects
// the timing path.
struct Options {
    std::string history;
    std::string reader = "gen/ttyUSB0";
    long long tags = 200;
    long long days = 30;
    long long perMinute = 6;
    long long seed = 1;
    long long measureSeconds = 0;
    long long rate = 460;
    bool allPresent = false;
};

// Reads a whole decimal number between lo and hi, both included. On failure value keeps what it
// had, so an Options default is never half overwritten.
bool Whole(const char* text, long long lo, long long hi, long long& value) {
    const std::string_view s(text);
    long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Comparing end with the end of the text rejects trailing characters: "12x" stops at the x and
    // fails. An empty text or a number too big for long long is reported through ec.
    if (ec != std::errc{} || end != s.data() + s.size() || v < lo || v > hi) return false;
    value = v;
    return true;
}

// User plus system time of the whole process, so work done on other threads counts too. Only
// differences between two calls are meaningful here.
double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// Tags that come and go: present for a random stretch of one minute to three hours, away
// for one minute to two hours, on whole simulated seconds.
class Presence {
public:
    // The seed and the order of the draws together fix the history: one generator serves all tags,
    // so asking about tags in another order gives other stretches. The tag count must be at least
    // 1 to be useful, which the option check ensures.
    Presence(long long tags, long long seed, bool always)
        : m_rng(static_cast<std::uint64_t>(seed)), m_always(always) {
        m_until.resize(static_cast<std::size_t>(tags));
        m_present.resize(static_cast<std::size_t>(tags));
        for (std::size_t t = 0; t < m_until.size(); ++t) {
            m_present[t] = Draw(0, 1) == 1;
            // m_until holds the first second at which the current stretch is over. The first
            // stretch is drawn from the longer range whether the tag starts present or away.
            m_until[t] = Draw(60, 3 * 3600);
        }
    }
    // Moves to second `s`; whether tag `t` is there then.
    bool Present(std::size_t t, std::int64_t s) {
        // With m_always set, no stretch is consulted and no number is drawn after construction.
        if (m_always) return true;
        // Stretches only move forward, so a tag must be asked about with seconds that do not
        // decrease. A loop is needed because several stretches may have ended since the last call:
        // with an end of 100 and s at 400, draws of 120 and 200 move the end to 220, then 420, and
        // the tag is back in its first state.
        while (s >= m_until[t]) {
            m_present[t] = !m_present[t];
            // Adding to the old end rather than to s keeps the stretches adjoining, however seldom
            // the tag is asked about.
            m_until[t] += m_present[t] ? Draw(60, 3 * 3600) : Draw(60, 2 * 3600);
        }
        return m_present[t];
    }
    std::int64_t Draw(std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(m_rng);
    }

private:
    std::mt19937_64 m_rng;
    std::vector<std::int64_t> m_until;
    std::vector<bool> m_present;
    bool m_always = false;
};

// Returns the bytes in pages that hold something, or -1 when the file cannot be opened or queried.
// Free pages are left out: 1000 pages of 4096 bytes with 100 free give 3,686,400.
std::int64_t PagesInUseBytes(const std::string& path) {
    sqlite3* db = nullptr;
    std::int64_t bytes = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT (page_count - freelist_count) * page_size FROM "
                               "pragma_page_count, pragma_freelist_count, pragma_page_size",
                               -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            bytes = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    // Reached after a failed open as well, since SQLite usually hands back a handle even then that
    // has to be closed; closing a null one does nothing.
    sqlite3_close(db);
    return bytes;
}

// Runs `seconds` of simulated time from `startWallMs`: each second the reports `report`
// chooses, a tag tick, and (every `handEvery` seconds) a hand-over. With `feed` null,
// only the traffic is made (the baseline of --measure). Returns the reports made.
template <typename Choose>
long long Simulate(HistoryFeed* feed, std::int64_t startWallMs, std::int64_t seconds,
                   std::int64_t handEvery, Choose&& choose) {
    std::vector<PresenceEvent> events;
    std::vector<std::pair<std::int64_t, double>> reports;
    long long made = 0;
    for (std::int64_t s = 0; s < seconds; ++s) {
        reports.clear();
        choose(s, reports);
        // The division keeps each offset below 1000 ms: four reports fall at 0, 250, 500 and 750.
        // Time therefore never runs backwards before the tick at 999, and above 1000 reports some
        // share a millisecond.
        for (std::size_t k = 0; k < reports.size(); ++k) {
            // Spread over the second, in order.
            const std::int64_t ms =
                s * 1000 +
                static_cast<std::int64_t>(k * 1000 / std::max<std::size_t>(reports.size(), 1));
            // The first number counts from the start of the run, the second is the same instant on
            // the wall clock; both advance together.
            const ClockReading at{ms, startWallMs + ms};
            if (feed != nullptr) feed->Report(reports[k].first, reports[k].second, at, events);
        }
        made += static_cast<long long>(reports.size());
        const ClockReading tick{s * 1000 + 999, startWallMs + s * 1000 + 999};
        if (feed != nullptr) {
            feed->Tick(tick, events);
            // Counting from s + 1 hands over at the end of a full interval: with 60, at seconds
            // 59, 119 and so on. Whole days divide evenly by 60, so their last second hands over
            // too.
            if ((s + 1) % handEvery == 0) feed->HandOver(tick);
        }
        // The events are not used here; emptying the list each second keeps it from growing over a
        // long run.
        events.clear();
    }
    return made;
}

// Returns the exit status for a bad option, so that main can report and leave in one statement.
int Fail(const char* what) {
    std::fprintf(stderr, "veltora-history-gen: %s\n%s", what, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    static const option kOptions[] = {
        {"history", required_argument, nullptr, 'H'},
        {"tags", required_argument, nullptr, 't'},
        {"days", required_argument, nullptr, 'd'},
        {"per-minute", required_argument, nullptr, 'p'},
        {"reader", required_argument, nullptr, 'r'},
        {"seed", required_argument, nullptr, 's'},
        {"measure", required_argument, nullptr, 'm'},
        {"rate", required_argument, nullptr, 'R'},
        {"all-present", no_argument, nullptr, 'a'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages. With the leading colon in ":h", a missing value comes back
    // as ':' and an unknown option as '?', and both end in the default case.
    opterr = 0;
    for (int opt; (opt = ::getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1;) {
        switch (opt) {
            case 'h':
                std::fputs(kUsage, stdout);
                return 0;
            case 'H':
                o.history = optarg;
                break;
            case 'a':
                o.allPresent = true;
                break;
            case 'r':
                o.reader = optarg;
                break;
            case 't':
                if (!Whole(optarg, 1, 1'000'000, o.tags)) return Fail("--tags needs 1 to 1000000");
                break;
            case 'd':
                if (!Whole(optarg, 1, 3650, o.days)) return Fail("--days needs 1 to 3650");
                break;
            case 'p':
                if (!Whole(optarg, 1, 60, o.perMinute)) return Fail("--per-minute needs 1 to 60");
                break;
            case 's':
                if (!Whole(optarg, 0, 1LL << 62, o.seed))
                    return Fail("--seed needs a whole number");
                break;
            case 'm':
                if (!Whole(optarg, 1, 31'536'000, o.measureSeconds))
                    return Fail("--measure needs 1 to 31536000 seconds");
                break;
            case 'R':
                if (!Whole(optarg, 1, 100'000, o.rate)) return Fail("--rate needs 1 to 100000");
                break;
            default:
                return Fail("unknown option or missing value");
        }
    }
    // getopt_long moves arguments that are not options to the end, so an optind short of argc
    // means stray words were given.
    if (o.history.empty() || optind != argc)
        return Fail("--history FILE is needed, and nothing else");

    const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    // The retention below is only ever raised: for 30 days of history it becomes at least 31 days.
    HistorySettings settings;
    settings.path = o.history;
    settings.reader = o.reader;
    // Generated days are kept whatever their age.
    settings.keepMinutesMs =
        std::max<std::int64_t>(settings.keepMinutesMs, (o.days + 1) * veltora::kDayMs);

    const auto tags = static_cast<std::size_t>(o.tags);
    if (o.measureSeconds > 0) {
        // The full line: `rate` reports a second, round the present tags in turn.
        const auto traffic = [&](Presence& presence) {
            std::size_t next = 0;
            return [&presence, &o, tags, next](std::int64_t s, auto& out) mutable {
                // The cap on tries ends the second when few or no tags are present: at 460 a
                // second it gives up after 1840 tries, with fewer reports made. The counter
                // carries over between seconds, so with 200 tags all present the second one starts
                // at index 60.
                for (long long k = 0, tried = 0; k < o.rate && tried < o.rate * 4; ++tried) {
                    const std::size_t t = next++ % tags;
                    if (!presence.Present(t, s)) continue;
                    out.emplace_back(
                        static_cast<std::int64_t>(t + 1),
                        static_cast<double>(1 + (s + static_cast<std::int64_t>(t)) % 40));
                    ++k;
                }
            };
        };
        const std::int64_t start = nowMs - o.measureSeconds * 1000;
        // Built before the CPU clock is read, as is the other Presence below, so that its setup is
        // in neither figure.
        Presence basePresence(o.tags, o.seed, o.allPresent);
        const double base0 = CpuSeconds();
        const long long baseReports =
            Simulate(nullptr, start, o.measureSeconds, 1, traffic(basePresence));
        const double baseCpu = CpuSeconds() - base0;

        Presence presence(o.tags, o.seed, o.allPresent);
        const double cpu0 = CpuSeconds();
        long long reports = 0;
        {
            // The inner scope destroys the feed before the CPU is read again and the file is
            // opened, so the cost of shutting down is counted too.
            HistoryFeed feed(VisitOptions{}, true);
            feed.StartWriting(settings);
            reports = Simulate(&feed, start, o.measureSeconds, 1, traffic(presence));
            std::vector<PresenceEvent> ignored;
            // One millisecond after the last tick: a run of 10 s ticks last at 9999 and stops at
            // 10000, which is nowMs on the wall clock.
            feed.Stop(ClockReading{o.measureSeconds * 1000, nowMs}, ignored);
        }
        const double cpu = CpuSeconds() - cpu0;
        const std::int64_t bytes = PagesInUseBytes(o.history);
        const double extra = cpu - baseCpu;
        std::printf(
            "%lld simulated s, %lld tags, %lld reports (%.0f a second; traffic alone %lld)\n",
            o.measureSeconds, o.tags, reports,
            static_cast<double>(reports) / static_cast<double>(o.measureSeconds), baseReports);
        // Dividing by simulated seconds gives the share of a core needed at real speed: 0.5 s of
        // extra CPU over 1000 simulated seconds is 0.05 %.
        std::printf("history CPU %.3f s (traffic alone %.3f s): %.4f %% of a core at this rate\n",
                    extra, baseCpu, 100.0 * extra / static_cast<double>(o.measureSeconds));
        // Scales the size linearly to a day: 2 MB after 3600 s prints as 48 MB a day.
        std::printf(
            "file %.2f MB in use: %.2f MB a day at this rate\n", static_cast<double>(bytes) / 1e6,
            static_cast<double>(bytes) / 1e6 * 86400.0 / static_cast<double>(o.measureSeconds));
        return bytes >= 0 ? 0 : 1;
    }

    // Days of history: `perMinute` reports of each present tag a minute, handed over once
    // a simulated minute.
    const std::int64_t seconds = o.days * 86400;
    const std::int64_t start = nowMs - seconds * 1000;
    Presence presence(o.tags, o.seed, o.allPresent);
    // The gap in seconds between a tag's reports; the default of 6 a minute gives 10.
    const std::int64_t every = 60 / o.perMinute;
    const auto choose = [&](std::int64_t s, auto& out) {
        for (std::size_t t = 0; t < tags; ++t) {
            // Adding the index staggers the tags: with a gap of 10, index 3 reports at seconds 7,
            // 17 and 27. The cheap test comes first, so Presence is asked only at those seconds
            // and catches up on any stretches between.
            if ((s + static_cast<std::int64_t>(t)) % every != 0 || !presence.Present(t, s))
                continue;
            // Tag numbers start at 1. The value stays within 1 to 40 and changes by the minute:
            // second 125 and index 3 give 1 + (2 + 3) % 40 = 6.
            out.emplace_back(static_cast<std::int64_t>(t + 1),
                             static_cast<double>(1 + (s / 60 + static_cast<std::int64_t>(t)) % 40));
        }
    };
    const auto wall0 = std::chrono::steady_clock::now();
    long long reports = 0;
    veltora::HistoryStatus status;
    {
        HistoryFeed feed(VisitOptions{}, true);
        feed.StartWriting(settings);
        reports = Simulate(&feed, start, seconds, 60, choose);
        std::vector<PresenceEvent> ignored;
        feed.Stop(ClockReading{seconds * 1000, nowMs}, ignored);
        // Taken after Stop, so it shows how the writing ended, and kept outside the scope because
        // the feed is destroyed next.
        status = feed.Writer()->Status();
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    // Any other state means the history was not completed, so the writer's message is printed in
    // place of the summary.
    if (status.state != veltora::HistoryStatus::State::Finished) {
        std::fprintf(stderr, "veltora-history-gen: history off: %s\n", status.message.c_str());
        return 1;
    }
    std::printf("%lld days of %lld tags: %lld reports in %.1f s; file %.2f MB in use\n", o.days,
                o.tags, reports, took, static_cast<double>(PagesInUseBytes(o.history)) / 1e6);
    return 0;
}
