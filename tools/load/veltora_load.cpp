// veltora-load: as many monitors as asked on one broker, without pseudo-terminals, each on a
// connection of its own with its Last Will, publishing what a monitor publishes at its
// rates: every report (each tag every --period-ms), heard once a second, tags and status
// (retained) when they change, state. Each --move-every seconds one tag of one monitor moves
// to another monitor; the driver listens to the site's veltora-site/move and prints, at the
// end, the lag from the first heard of the tag at its new reader to the site's move (with
// --where-window 1 --where-hold 0 the site moves a tag on that very heard).
//
// Usage: veltora-load --port P [--monitors N] [--tags T] [--period-ms MS] [--seconds S]
//                     [--move-every S] [--threads K]

#include <mosquitto.h>
#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

std::int64_t NowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

struct Monitor {
    int index = 0;
    std::string prefix;
    mosquitto* mosq = nullptr;
    std::vector<std::int64_t> tags;  // the tags it hears now
    std::int64_t frame = 0;
};

struct Shared {
    std::mutex mutex;
    // tag -> when its first heard at its new reader was published
    std::unordered_map<std::int64_t, std::int64_t> movedAt;
    std::vector<std::int64_t> lags;
    std::atomic<std::uint64_t> published{0};
};

std::string Heard(const Monitor& m, int reportsEach) {
    std::string out = "{\"v\":1,\"reader\":\"r" + std::to_string(m.index) + "\",\"tags\":[";
    for (std::size_t i = 0; i < m.tags.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"tag\":" + std::to_string(m.tags[i]) +
               ",\"reports\":" + std::to_string(reportsEach) + ",\"strength\":60}";
    }
    return out + "]}";
}

std::string TagsJson(const Monitor& m) {
    std::string out = "{\"v\":1,\"found\":" + std::to_string(m.tags.size()) + ",\"active\":[";
    for (std::size_t i = 0; i < m.tags.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"tag\":" + std::to_string(m.tags[i]) + ",\"strength\":60,\"average\":60}";
    }
    return out + "]}";
}

void Publish(Shared& shared, mosquitto* mosq, const std::string& topic, const std::string& payload,
             bool retain) {
    mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, retain);
    shared.published.fetch_add(1);
}

long Arg(int argc, char** argv, const char* name, long fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            long v = 0;
            const std::string_view s(argv[i + 1]);
            if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc()) return v;
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int port = static_cast<int>(Arg(argc, argv, "--port", 0));
    const int monitors = static_cast<int>(Arg(argc, argv, "--monitors", 100));
    const int tagsEach = static_cast<int>(Arg(argc, argv, "--tags", 200));
    const int periodMs = static_cast<int>(Arg(argc, argv, "--period-ms", 1000));
    const int seconds = static_cast<int>(Arg(argc, argv, "--seconds", 30));
    const int moveEvery = static_cast<int>(Arg(argc, argv, "--move-every", 1));
    const int threads = static_cast<int>(Arg(argc, argv, "--threads", 4));
    if (port <= 0 || monitors < 2 || tagsEach < 1 || periodMs < 1) {
        std::fputs(
            "usage: veltora-load --port P [--monitors N] [--tags T] [--period-ms MS] "
            "[--seconds S] [--move-every S] [--threads K]\n",
            stderr);
        return 2;
    }
    // A connection a monitor, and the listener's: more than the usual 1024 open files.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    mosquitto_lib_init();
    Shared shared;

    // The site's moves, to time them.
    mosquitto* listener = mosquitto_new("veltora-load-listener", true, &shared);
    mosquitto_message_callback_set(
        listener, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* s = static_cast<Shared*>(self);
            const std::string_view p(static_cast<const char*>(m->payload),
                                     static_cast<std::size_t>(m->payloadlen));
            const auto at = p.find("\"tag\":");
            if (at == std::string_view::npos || p.find("\"from\":null") != std::string_view::npos)
                return;
            std::int64_t tag = 0;
            std::from_chars(p.data() + at + 6, p.data() + p.size(), tag);
            const std::lock_guard<std::mutex> lock(s->mutex);
            const auto it = s->movedAt.find(tag);
            if (it == s->movedAt.end() || it->second == 0) return;
            s->lags.push_back(NowMs() - it->second);
            s->movedAt.erase(it);
        });
    if (mosquitto_connect(listener, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
        std::fputs("veltora-load: cannot reach the broker\n", stderr);
        return 1;
    }
    // QoS 0: the site's first placements (one a tag) must not queue ahead of the moves timed.
    mosquitto_subscribe(listener, nullptr, "veltora-site/move", 0);
    mosquitto_loop_start(listener);

    std::vector<Monitor> all(static_cast<std::size_t>(monitors));
    for (int i = 0; i < monitors; ++i) {
        Monitor& m = all[static_cast<std::size_t>(i)];
        m.index = i;
        m.prefix = "veltora/load/m" + std::to_string(i);
        for (int t = 0; t < tagsEach; ++t) m.tags.push_back(std::int64_t{i} * 100000 + t);
        m.mosq = mosquitto_new(nullptr, true, nullptr);
        const std::string will = m.prefix + "/state";
        mosquitto_will_set(m.mosq, will.c_str(), 7, "offline", 1, true);
        if (mosquitto_connect(m.mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "veltora-load: monitor %d cannot connect\n", i);
            return 1;
        }
        Publish(shared, m.mosq, will, "online", true);
        Publish(shared, m.mosq, m.prefix + "/status",
                "{\"v\":1,\"packets\":0,\"errors\":0,\"data\":0,\"link\":\"reading\",\"dropped\":0,"
                "\"host\":\"load\",\"device\":\"/dev/m" +
                    std::to_string(i) + "\"}",
                true);
        Publish(shared, m.mosq, m.prefix + "/tags", TagsJson(m), true);
    }

    const std::int64_t start = NowMs();
    std::atomic<bool> stop{false};
    std::mutex tagsMutex;  // moves change two monitors' lists
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
        pool.emplace_back([&, k] {
            std::int64_t nextSecond = start + 1000;
            // Each monitor's reports at a phase of its own across the period, as monitors
            // that started apart send them: all at once, they would queue every heard behind
            // a whole period's reports in the broker.
            std::vector<std::int64_t> nextReports(all.size());
            for (std::size_t i = 0; i < all.size(); ++i)
                nextReports[i] = start + periodMs * static_cast<std::int64_t>(i) /
                                             static_cast<std::int64_t>(all.size());
            std::int64_t nextMisc = start + 1000;
            std::vector<pollfd> polled;
            std::vector<Monitor*> mine;
            while (!stop.load()) {
                const std::int64_t now = NowMs();
                for (std::size_t i = static_cast<std::size_t>(k); i < all.size();
                     i += static_cast<std::size_t>(threads)) {
                    if (now < nextReports[i]) continue;
                    nextReports[i] += periodMs;
                    Monitor& m = all[i];
                    const std::lock_guard<std::mutex> lock(tagsMutex);
                    for (const std::int64_t tag : m.tags) {
                        ++m.frame;
                        Publish(shared, m.mosq, m.prefix + "/report",
                                "{\"v\":1,\"tag\":" + std::to_string(tag) + ",\"frame\":" +
                                    std::to_string(m.frame) + ",\"strength\":60,\"flags\":0}",
                                false);
                    }
                }
                if (now >= nextSecond) {
                    for (std::size_t i = static_cast<std::size_t>(k); i < all.size();
                         i += static_cast<std::size_t>(threads)) {
                        Monitor& m = all[i];
                        std::string heard;
                        std::vector<std::int64_t> fresh;
                        {
                            const std::lock_guard<std::mutex> lock(tagsMutex);
                            heard = Heard(m, std::max(1, 1000 / periodMs));
                            fresh = m.tags;
                        }
                        {
                            // Timed before it goes: the site may answer before this
                            // thread would look at the clock again.
                            const std::int64_t sent = NowMs();
                            const std::lock_guard<std::mutex> lock(shared.mutex);
                            for (const std::int64_t tag : fresh) {
                                auto it = shared.movedAt.find(tag);
                                if (it != shared.movedAt.end() && it->second == 0)
                                    it->second = sent;
                            }
                        }
                        Publish(shared, m.mosq, m.prefix + "/heard", heard, false);
                    }
                    nextSecond += 1000;
                }
                // poll() rather than mosquitto_loop(): the library's loop uses select(),
                // which cannot watch a socket numbered past 1023, and with a socket pair a
                // client that left every monitor past the 340th unread (its PUBACKs never
                // read, its heard stuck behind its first reports).
                polled.clear();
                mine.clear();
                for (std::size_t i = static_cast<std::size_t>(k); i < all.size();
                     i += static_cast<std::size_t>(threads)) {
                    const int fd = mosquitto_socket(all[i].mosq);
                    if (fd < 0) continue;
                    const short events = static_cast<short>(
                        POLLIN | (mosquitto_want_write(all[i].mosq) ? POLLOUT : 0));
                    polled.push_back({fd, events, 0});
                    mine.push_back(&all[i]);
                }
                ::poll(polled.data(), polled.size(), 2);
                const bool misc = now >= nextMisc;
                if (misc) nextMisc = now + 1000;
                for (std::size_t j = 0; j < polled.size(); ++j) {
                    mosquitto* mosq = mine[j]->mosq;
                    if ((polled[j].revents & (POLLIN | POLLERR | POLLHUP)) != 0)
                        mosquitto_loop_read(mosq, 1);
                    if ((polled[j].revents & POLLOUT) != 0 || mosquitto_want_write(mosq))
                        mosquitto_loop_write(mosq, 1);
                    if (misc) mosquitto_loop_misc(mosq);
                }
            }
        });
    }
    // The moves: every --move-every seconds one tag from monitor a to monitor b.
    std::uint64_t rng = 12345;
    int moves = 0;
    while (NowMs() - start < std::int64_t{seconds} * 1000) {
        ::usleep(static_cast<useconds_t>(moveEvery) * 1'000'000);
        if (NowMs() - start < 5000) continue;  // placed first
        rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::size_t a = (rng >> 33) % all.size();
        const std::size_t b = (a + 1 + (rng >> 13) % (all.size() - 1)) % all.size();
        const std::lock_guard<std::mutex> lock(tagsMutex);
        if (all[a].tags.empty()) continue;
        const std::int64_t tag = all[a].tags.back();
        all[a].tags.pop_back();
        all[b].tags.push_back(tag);
        const std::lock_guard<std::mutex> lock2(shared.mutex);
        shared.movedAt[tag] = 0;  // timed at b's next heard
        ++moves;
    }
    ::sleep(3);
    stop.store(true);
    for (std::thread& t : pool) t.join();
    std::vector<std::int64_t> lags;
    {
        const std::lock_guard<std::mutex> lock(shared.mutex);
        lags = shared.lags;
    }
    std::sort(lags.begin(), lags.end());
    const auto pct = [&lags](double p) {
        return lags.empty()
                   ? -1
                   : lags[static_cast<std::size_t>(p * static_cast<double>(lags.size() - 1))];
    };
    std::printf(
        "monitors=%d tags=%d period_ms=%d seconds=%d published=%llu moves=%d followed=%zu "
        "lag_median_ms=%lld lag_p99_ms=%lld lag_max_ms=%lld\n",
        monitors, tagsEach, periodMs, seconds,
        static_cast<unsigned long long>(shared.published.load()), moves, lags.size(),
        static_cast<long long>(pct(0.5)), static_cast<long long>(pct(0.99)),
        static_cast<long long>(lags.empty() ? -1 : lags.back()));
    for (Monitor& m : all) {
        mosquitto_disconnect(m.mosq);
        mosquitto_destroy(m.mosq);
    }
    mosquitto_loop_stop(listener, true);
    mosquitto_destroy(listener);
    return 0;
}
