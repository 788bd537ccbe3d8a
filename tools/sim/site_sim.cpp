/*
 * Simulates a row of tag readers on pseudo-terminals, with tags that wander from reader to reader.
 * Options are checked first, then each reader gets its terminal and link, and then a loop of 250
 * ms steps moves the tags and writes their reports. A step's time comes from its number, not from
 * the clock, and the random draws come from one generator in a fixed order, so equal options and
 * seed give the same schedule. The signal handler only raises a flag; the loop reads it before
 * each step and, once it ends, the links are removed.
 */
#include "tools/sim/site_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::sim {
namespace {

// The defaults named here are the starting values at the top of RunSite; the two must be changed
// together.
constexpr const char* kHelp =
    "Usage: veltora-sim --site N --link-dir DIR [OPTIONS]\n"
    "N simulated readers, each on a pseudo-terminal of its own with a link DIR/readerK\n"
    "(K from 1), hearing tags that move from reader to reader: a tag is heard strong and\n"
    "often (every 250 ms) at the reader it is at, weak and seldom (every 1.5 s) at the\n"
    "readers beside it (K-1 and K+1), and not at all elsewhere. With N of 2 or more, tag\n"
    "900 stays between reader1 and reader2, heard by both alike, and never moves.\n"
    "\n"
    "  --tags T              moving tags, numbered from 101 (default 4)\n"
    "  --dwell-min S         a tag stays at least S seconds at a reader (default 15)\n"
    "  --dwell-max S         and at most S seconds (default 30)\n"
    "  --seed N              the same schedule for the same seed (default 1)\n"
    "  --duration S          stop after S seconds (default: until SIGTERM or SIGINT)\n"
    "  --record-moves FILE   write every placement and move as \"MS TAG FROM TO\" (MS since\n"
    "                        the Unix epoch; FROM \"-\" at the start), as it happens\n"
    "  --unplug K@S          unplug reader K S seconds after the start: its link removed\n"
    "                        and its pseudo-terminal closed, plugged in again 5 s later\n";

// A signal handler may portably write only this kind of variable (or a lock-free atomic), and
// volatile makes the loop read it afresh each time.
volatile sig_atomic_t g_siteStop = 0;

void OnStop(int) {
    g_siteStop = 1;
}

// Times the steps and stays: this clock does not jump when the system time is set.
std::int64_t MonoMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// Used only for the recorded moves, which have to be comparable with times noted by other
// programs.
std::int64_t WallMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// The whole text must be a number: "5s" fails because parsing stops before the end, and an empty
// text fails too. A number below `least` is still stored in `out`, so callers have to heed the
// result.
bool Number(const char* text, std::int64_t least, std::int64_t& out) {
    const std::string_view s(text);
    const auto res = std::from_chars(s.data(), s.data() + s.size(), out);
    return res.ec == std::errc() && res.ptr == s.data() + s.size() && out >= least;
}

// Both ends are -1 while the reader is unplugged. Plug fills them in and Unplug closes them.
struct Reader {
    std::string name;  // readerK
    std::string link;  // DIR/readerK
    int master = -1;
    int slave = -1;
    std::string device;
};

// Empty on success.
std::string Plug(Reader& r) {
    char name[256] = {};
    if (::openpty(&r.master, &r.slave, name, nullptr, nullptr) != 0)
        return "cannot open a pseudo-terminal: " + std::string(std::strerror(errno));
    // Raw mode keeps the terminal layer from changing the bytes. With usual settings the CR that
    // ends a report would arrive as LF, and reports would be echoed back to the master.
    termios tio{};
    if (::tcgetattr(r.slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        ::tcsetattr(r.slave, TCSANOW, &tio);
    }
    ::fcntl(r.master, F_SETFL, ::fcntl(r.master, F_GETFL) | O_NONBLOCK);
    ::fcntl(r.master, F_SETFD, FD_CLOEXEC);
    ::fcntl(r.slave, F_SETFD, FD_CLOEXEC);
    r.device = name;
    // The link is made under a temporary name and then renamed over the real one, so whoever opens
    // it finds the old link or the new one, never a half-made state. A leftover temporary link
    // would make symlink fail, hence the unlink first.
    const std::string temp = r.link + ".tmp";
    ::unlink(temp.c_str());
    if (::symlink(r.device.c_str(), temp.c_str()) != 0 ||
        ::rename(temp.c_str(), r.link.c_str()) != 0)
        return "cannot make the link " + r.link + ": " + std::strerror(errno);
    return {};
}

// May be called again on a reader already unplugged, as the cleanup at the end does: the -1 values
// keep a descriptor from being closed twice.
void Unplug(Reader& r) {
    ::unlink(r.link.c_str());
    if (r.master >= 0) ::close(r.master);
    if (r.slave >= 0) ::close(r.slave);
    r.master = r.slave = -1;
}

// Bytes a monitor does not read are dropped: a reader does not wait for its listener.
void Send(Reader& r, const std::string& line) {
    if (r.master < 0) return;
    // The master is non-blocking, so with a full buffer the write returns at once instead of
    // holding up the other readers.
    [[maybe_unused]] const ssize_t n = ::write(r.master, line.data(), line.size());
}

struct Tag {
    std::int64_t id = 0;
    int at = 0;  // reader index
    // On the MonoMs scale; from this moment the next step moves the tag.
    std::int64_t untilMs = 0;
    std::int64_t frame = 0;
};

class Rng {
public:
    // A xorshift state of zero would stay zero for ever; the + 1 gives seed 0 the state 1.
    explicit Rng(std::uint64_t seed) : m_state(seed * 0x9e3779b97f4a7c15ULL + 1) {}
    std::uint64_t Next() {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return m_state;
    }
    // Both ends are included and `least` must not exceed `most`. Between(15, 30) takes the draw
    // modulo 16, giving 0 to 15, and adds 15.
    std::int64_t Between(std::int64_t least, std::int64_t most) {
        return least +
               static_cast<std::int64_t>(Next() % static_cast<std::uint64_t>(most - least + 1));
    }

private:
    std::uint64_t m_state;
};

// Tag 101, frame 7, strength 80 gives "RX: 101,7,80,0" and then LF CR. The flags are always 0.
std::string ReportLine(std::int64_t tag, std::int64_t frame, std::int64_t strength) {
    return "RX: " + std::to_string(tag) + "," + std::to_string(frame) + "," +
           std::to_string(strength) + ",0\n\r";
}

}  // namespace

// Returns 0 after a normal stop or --help, 1 when the record file or a reader cannot be set up,
// and 2 for bad options.
int RunSite(int argc, char** argv) {
    std::int64_t readers = 0, tags = 4, dwellMin = 15, dwellMax = 30, seed = 1, duration = 0;
    std::int64_t unplugReader = 0, unplugAt = 0;
    std::string dir, recordPath;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Steps i onto the value, so the loop does not take it for an option. At the end of the
        // arguments it gives "", which Number rejects.
        const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        bool ok = true;
        if (arg == "--site")
            ok = Number(value(), 1, readers);
        else if (arg == "--link-dir")
            dir = value();
        else if (arg == "--tags")
            ok = Number(value(), 1, tags);
        else if (arg == "--dwell-min")
            ok = Number(value(), 1, dwellMin);
        else if (arg == "--dwell-max")
            ok = Number(value(), 1, dwellMax);
        else if (arg == "--seed")
            ok = Number(value(), 0, seed);
        else if (arg == "--duration")
            ok = Number(value(), 1, duration);
        else if (arg == "--record-moves")
            recordPath = value();
        else if (arg == "--unplug") {
            // "2@10" splits into reader 2 and second 10. Whether that reader exists is checked
            // after the loop, since --site may come later.
            const std::string v = value();
            const auto atSign = v.find('@');
            ok = atSign != std::string::npos &&
                 Number(v.substr(0, atSign).c_str(), 1, unplugReader) &&
                 Number(v.substr(atSign + 1).c_str(), 0, unplugAt);
        } else if (arg == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "veltora-sim: bad option or value at %s\n%s", argv[i], kHelp);
            return 2;
        }
    }
    // These checks involve several options, so they wait until all are read. Defaults count as
    // well: --dwell-min 40 alone fails against the default maximum of 30.
    if (readers < 1 || dir.empty() || dwellMax < dwellMin || unplugReader > readers) {
        std::fprintf(stderr, "veltora-sim: --site N needs --link-dir DIR\n%s", kHelp);
        return 2;
    }
    std::FILE* record = nullptr;
    if (!recordPath.empty() && (record = std::fopen(recordPath.c_str(), "w")) == nullptr) {
        std::fprintf(stderr, "veltora-sim: cannot write %s: %s\n", recordPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Set before the first link is made, so a stop signal during a successful setup skips the loop
    // and still reaches the cleanup.
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);

    std::vector<Reader> line(static_cast<std::size_t>(readers));
    for (std::size_t k = 0; k < line.size(); ++k) {
        line[k].name = "reader" + std::to_string(k + 1);
        line[k].link = dir + "/" + line[k].name;
        if (const std::string error = Plug(line[k]); !error.empty()) {
            std::fprintf(stderr, "veltora-sim: %s\n", error.c_str());
            return 1;
        }
        std::printf("veltora-sim: %s -> %s\n", line[k].link.c_str(), line[k].device.c_str());
    }
    // Output to a pipe is held back in a buffer; without the flush, a program waiting for these
    // lines would not see them while the loop runs.
    std::fflush(stdout);

    Rng rng(static_cast<std::uint64_t>(seed));
    const std::int64_t start = MonoMs();
    // Writes the tag's present reader as the destination, so `at` must be set before the call.
    const auto note = [&](const Tag& t, const char* from) {
        if (record == nullptr) return;
        std::fprintf(record, "%lld %lld %s %s\n", static_cast<long long>(WallMs()),
                     static_cast<long long>(t.id), from,
                     line[static_cast<std::size_t>(t.at)].name.c_str());
        std::fflush(record);
    };
    std::vector<Tag> moving(static_cast<std::size_t>(tags));
    for (std::size_t i = 0; i < moving.size(); ++i) {
        moving[i].id = 101 + static_cast<std::int64_t>(i);
        // Deals the tags out in turn: with 3 readers, tags 101 to 104 start at reader1, reader2,
        // reader3 and reader1.
        moving[i].at = static_cast<int>(static_cast<std::int64_t>(i) % readers);
        moving[i].untilMs = start + 1000 * rng.Between(dwellMin, dwellMax);
        note(moving[i], "-");
    }
    std::int64_t betweenFrame = 0;
    bool unplugged = false, replugged = false;
    constexpr std::int64_t kStepMs = 250;
    for (std::int64_t step = 0; g_siteStop == 0; ++step) {
        const std::int64_t now = start + step * kStepMs;
        const std::int64_t wait = now - MonoMs();
        // A step that is already late does not wait, so the loop catches up instead of drifting. A
        // signal cuts the wait short.
        if (wait > 0) ::poll(nullptr, 0, static_cast<int>(wait));
        if (duration > 0 && now - start >= duration * 1000) break;
        // Each flag lets its change happen once. With --unplug 2@10 the reader goes at step 40 and
        // is back at step 60.
        if (unplugReader > 0 && !unplugged && now - start >= unplugAt * 1000) {
            Unplug(line[static_cast<std::size_t>(unplugReader - 1)]);
            unplugged = true;
        }
        if (unplugged && !replugged && now - start >= (unplugAt + 5) * 1000) {
            Plug(line[static_cast<std::size_t>(unplugReader - 1)]);
            replugged = true;
        }
        for (Tag& t : moving) {
            if (now >= t.untilMs && readers > 1) {
                // Copied before `at` changes, because the record needs the old place as well.
                const std::string from = line[static_cast<std::size_t>(t.at)].name;
                // To a neighbour on the line of readers, the ends turning back.
                int to = t.at + ((rng.Next() & 1) != 0 ? 1 : -1);
                // With 3 readers, a step left from index 0 lands on 1, and a step right from index
                // 2 lands on 1 too. A lone reader has no neighbour, which is why moves need more
                // than one.
                if (to < 0) to = 1;
                if (to >= readers) to = static_cast<int>(readers) - 2;
                t.at = to;
                t.untilMs = now + 1000 * rng.Between(dwellMin, dwellMax);
                note(t, from.c_str());
            }
            // Counted once a step, so the strong report and its weak copies carry the same frame
            // number.
            ++t.frame;
            const auto at = static_cast<std::size_t>(t.at);
            // The strength is drawn even when the reader is unplugged, so --unplug does not alter
            // the later draws.
            Send(line[at], ReportLine(t.id, t.frame, 75 + rng.Between(0, 10)));
            // Every sixth step of 250 ms makes 1.5 s.
            if (step % 6 == 0) {
                // For the first reader, at - 1 wraps round to the largest size_t, so the one test
                // k < line.size() rules out both ends.
                for (const std::size_t k : {at - 1, at + 1}) {
                    if (k < line.size())
                        Send(line[k], ReportLine(t.id, t.frame, 10 + rng.Between(0, 10)));
                }
            }
        }
        // Every second step, so each 500 ms, both readers get the same frame and the same strength
        // of 40, with no random draw.
        if (readers >= 2 && step % 2 == 0) {
            ++betweenFrame;
            Send(line[0], ReportLine(900, betweenFrame, 40));
            Send(line[1], ReportLine(900, betweenFrame, 40));
        }
    }
    for (Reader& r : line) Unplug(r);
    if (record != nullptr) std::fclose(record);
    return 0;
}

}  // namespace veltora::sim
