// veltora-sim: a simulated reader on a pseudo-terminal (or on a device given by path),
// sending the traffic of tools/sim/reader_traffic.h at the reports' due times.

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "capture/scenario_reader.h"
#include "capture/scenario_text.h"
#include "tools/sim/reader_traffic.h"

namespace {

using veltora::sim::LeavesReportOpen;
using veltora::sim::ReaderTraffic;
using veltora::sim::Report;
using veltora::sim::TrafficOptions;

constexpr int kUsageStatus = 2;
constexpr int kFailureStatus = 1;
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNsPerS = 1'000'000'000;
// The longest a wait goes without looking at the stop flag.
constexpr std::int64_t kWaitSliceNs = 100 * kNsPerMs;
// Before an unplug: silent this long, so a monitor has read everything sent.
constexpr std::int64_t kQuietBeforeUnplugNs = kNsPerS;
// How long the reader stays unplugged.
constexpr std::int64_t kUnpluggedNs = kNsPerS;
// At the end: how long to wait for a monitor to read what is still queued.
constexpr std::int64_t kLingerNs = 2 * kNsPerS;
// How long the line must look read to the end before it is closed.
constexpr std::int64_t kEmptyForNs = 200 * kNsPerMs;

constexpr const char* kHelp =
    "Usage: veltora-sim [OPTIONS]\n"
    "A simulated tag reader: sends reports (\"RX: tag,frame,strength,flags\" LF CR) on a\n"
    "new pseudo-terminal, or on the device given with --device, at the times a reader\n"
    "hearing a set of tags would send them.\n"
    "\n"
    "  --tags N           tags heard (default 8)\n"
    "  --period MS        each tag reports every MS milliseconds (default 250)\n"
    "  --bad PERCENT      share of reports damaged on the line, 0 to 100 (default 0)\n"
    "  --rate BYTES_PER_S\n"
    "                     the most bytes sent per second (default 11520, i.e. 115200 baud)\n"
    "  --seed N           the traffic is the same for the same seed (default 1)\n"
    "  --no-silences      tags never fall silent for a few seconds\n"
    "  --visits           tags come and go: each is there for 20 s to 5 min at a time,\n"
    "                     then away for 15 s to 8 min (drawn anew each time, from --seed)\n"
    "  --count N          stop after N reports\n"
    "  --duration S       stop after S seconds\n"
    "  --device PATH      write to PATH instead of a new pseudo-terminal\n"
    "  --link PATH        keep a symbolic link at PATH to the reader's device (removed at\n"
    "                     exit); give the monitor PATH when the reader is unplugged\n"
    "  --unplug-every S   after each S seconds of sending, unplug the reader: silent for\n"
    "                     1 s, the pseudo-terminal closed and the link removed, then after\n"
    "                     about 1 s a new pseudo-terminal and the link pointed at it\n"
    "  --print-path       print the device path alone on the first line\n"
    "  --record FILE      write the fields of every intact report sent to FILE, one\n"
    "                     report a line, as a monitor would log them\n"
    "  --replay FILE      send the rx bytes of a capture (or any veltora-replay\n"
    "                     scenario) at the times its wait lines give, instead of\n"
    "                     made-up traffic; with --link, unplug at each '# lost' line\n"
    "                     and plug in again at the next '# back'. FILE may be a pipe\n"
    "                     (- for standard input), not a directory. A wait is at most\n"
    "                     31536000 s (a year), and so are all the waits together: a\n"
    "                     scenario that passes it is refused at that wait, as a line\n"
    "                     veltora-replay refuses is ('FILE: line N: why', exit 2)\n"
    "  --speed X          with --replay: the times divided by X (default 1; 0 sends\n"
    "                     everything as fast as the line takes it)\n"
    "  --loop             with --replay: start again at the end, until stopped\n"
    "  --wait-for-reader  with --replay: start once a monitor has opened the line for\n"
    "                     its exclusive use (TIOCEXCL, which veltora holds while the port\n"
    "                     is open and clears when it closes), so a capture is shown from\n"
    "                     its start however late Open is clicked\n"
    "  --help             this text\n"
    "Options take their value as the next argument or after '=' (--tags=20).\n"
    "\n"
    "Standard output has two lines meant for scripts. The first, printed as soon as the\n"
    "device is ready, is\n"
    "    veltora-sim: reader on PATH\n"
    "(just PATH with --print-path), where PATH is the link with --link, else the device.\n"
    "The last, at the end (also after SIGINT or SIGTERM), is\n"
    "    veltora-sim: sent N reports, I intact, B bytes\n"
    "with N the reports sent, I those that went out whole and valid and not swallowed by\n"
    "a report left open before them (one that lost its terminator), B the bytes written.\n"
    "With --replay, N counts the \"RX: \" markers sent and I is 0: a capture's reports\n"
    "are sent as they were, not judged.\n"
    "Progress and errors go to standard error. Exit status: 0 done, 1 the device failed,\n"
    "2 a bad option.\n";

volatile sig_atomic_t g_stop = 0;

extern "C" void OnStopSignal(int) {
    g_stop = 1;
}

struct Options {
    TrafficOptions traffic;
    std::int64_t rate = 11520;
    std::optional<std::uint64_t> count;
    std::optional<std::int64_t> durationNs;
    std::optional<std::int64_t> unplugEveryNs;
    std::string device;
    std::string link;
    std::string record;
    bool printPath = false;
    std::string replay;
    double speed = 1.0;
    bool loop = false;
    bool waitForReader = false;
};

std::int64_t NowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

// Sleeps until `deadlineNs` or a stop signal, whichever comes first.
void SleepUntil(std::int64_t deadlineNs) {
    while (g_stop == 0) {
        const std::int64_t left = deadlineNs - NowNs();
        if (left <= 0) return;
        const std::int64_t slice = left < kWaitSliceNs ? left : kWaitSliceNs;
        timespec ts{static_cast<time_t>(slice / kNsPerS), static_cast<long>(slice % kNsPerS)};
        ::nanosleep(&ts, nullptr);  // EINTR is fine: the loop looks at the flag
    }
}

std::string ErrorText(int error) {
    return std::system_category().message(error);
}

[[noreturn]] void Usage(const std::string& message) {
    std::fprintf(stderr, "veltora-sim: %s\nTry 'veltora-sim --help'.\n", message.c_str());
    std::exit(kUsageStatus);
}

template <typename T>
T ParseWhole(std::string_view option, std::string_view text, T lo, T hi) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi) {
        Usage(std::string(option) + " wants a whole number from " + std::to_string(lo) + " to " +
              std::to_string(hi) + ", not '" + std::string(text) + "'");
    }
    return value;
}

// from_chars reads the C locale's notation whatever the process locale is.
double ParseDecimal(std::string_view option, std::string_view text, double lo, double hi) {
    double value = 0.0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        value < lo || value > hi) {
        char range[64];
        std::snprintf(range, sizeof range, " from %g to %g", lo, hi);
        Usage(std::string(option) + " wants a number" + range + ", not '" + std::string(text) +
              "'");
    }
    return value;
}

std::int64_t SecondsToNs(double seconds) {
    return static_cast<std::int64_t>(std::llround(seconds * static_cast<double>(kNsPerS)));
}

Options ParseOptions(int argc, char** argv) {
    enum : int {
        kTags = 1000,
        kPeriod,
        kBad,
        kRate,
        kSeed,
        kCount,
        kDuration,
        kUnplugEvery,
        kDevice,
        kRecord,
        kLink,
        kPrintPath,
        kNoSilences,
        kVisits,
        kReplay,
        kSpeed,
        kLoop,
        kWaitForReader,
        kAskHelp
    };
    static const option kOptions[] = {
        {"tags", required_argument, nullptr, kTags},
        {"period", required_argument, nullptr, kPeriod},
        {"bad", required_argument, nullptr, kBad},
        {"rate", required_argument, nullptr, kRate},
        {"seed", required_argument, nullptr, kSeed},
        {"count", required_argument, nullptr, kCount},
        {"duration", required_argument, nullptr, kDuration},
        {"unplug-every", required_argument, nullptr, kUnplugEvery},
        {"device", required_argument, nullptr, kDevice},
        {"record", required_argument, nullptr, kRecord},
        {"link", required_argument, nullptr, kLink},
        {"print-path", no_argument, nullptr, kPrintPath},
        {"no-silences", no_argument, nullptr, kNoSilences},
        {"visits", no_argument, nullptr, kVisits},
        {"replay", required_argument, nullptr, kReplay},
        {"speed", required_argument, nullptr, kSpeed},
        {"loop", no_argument, nullptr, kLoop},
        {"wait-for-reader", no_argument, nullptr, kWaitForReader},
        {"help", no_argument, nullptr, kAskHelp},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    bool traffic = false;    // an option of the made-up traffic was given
    bool replaying = false;  // --speed or --loop was given
    opterr = 0;              // the messages below say more than getopt's
    int opt;
    int index = -1;
    while ((opt = ::getopt_long(argc, argv, ":h", kOptions, &index)) != -1) {
        const std::string_view value = optarg != nullptr ? optarg : "";
        // What stood on the command line last: the option, or its separate value.
        const std::string name = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        // The option by its name, for messages.
        const std::string arg =
            index >= 0 ? std::string("--") + kOptions[index].name : name.substr(0, name.find('='));
        index = -1;
        switch (opt) {
            case 'h':
            case kAskHelp:
                std::fputs(kHelp, stdout);
                std::exit(0);
            case kPrintPath:
                options.printPath = true;
                break;
            case kNoSilences:
                options.traffic.silences = false;
                traffic = true;
                break;
            case kVisits:
                options.traffic.visits = true;
                traffic = true;
                break;
            case kTags:
                options.traffic.tags = ParseWhole<int>(arg, value, 1, 100'000);
                traffic = true;
                break;
            case kPeriod:
                options.traffic.periodMs = ParseWhole<int>(arg, value, 1, 3'600'000);
                traffic = true;
                break;
            case kBad:
                options.traffic.badPercent = ParseDecimal(arg, value, 0.0, 100.0);
                traffic = true;
                break;
            case kRate:
                options.rate = ParseWhole<std::int64_t>(arg, value, 1, 1'000'000'000);
                traffic = true;
                break;
            case kSeed:
                options.traffic.seed = ParseWhole<std::uint64_t>(arg, value, 0, UINT64_MAX);
                traffic = true;
                break;
            case kCount:
                options.count = ParseWhole<std::uint64_t>(arg, value, 1, UINT64_MAX);
                traffic = true;
                break;
            case kDuration:
                options.durationNs = SecondsToNs(ParseDecimal(arg, value, 0.001, 1e9));
                break;
            case kUnplugEvery:
                options.unplugEveryNs = SecondsToNs(ParseDecimal(arg, value, 0.001, 1e9));
                traffic = true;
                break;
            case kDevice:
                if (value.empty()) Usage("--device needs a path");
                options.device = value;
                break;
            case kRecord:
                if (value.empty()) Usage("--record needs a path");
                options.record = value;
                traffic = true;
                break;
            case kLink:
                if (value.empty()) Usage("--link needs a path");
                options.link = value;
                break;
            case kReplay:
                if (value.empty()) Usage("--replay needs a file");
                options.replay = value;
                break;
            case kSpeed:
                options.speed = ParseDecimal(arg, value, 0.0, 1e6);
                replaying = true;
                break;
            case kLoop:
                options.loop = true;
                replaying = true;
                break;
            case kWaitForReader:
                options.waitForReader = true;
                replaying = true;
                break;
            case ':':
                Usage(arg + " needs a value");
            default:
                if (name.starts_with("--")) Usage("unknown option '" + arg + "'");
                Usage("unknown option '" + name + "'");
        }
    }
    if (optind < argc) Usage("unexpected argument '" + std::string(argv[optind]) + "'");
    if (options.unplugEveryNs && !options.device.empty()) {
        Usage("--unplug-every needs the pseudo-terminal: it cannot be used with --device");
    }
    if (!options.replay.empty() && traffic) {
        Usage(
            "--replay sends the capture's own traffic: --tags, --period, --bad, --rate, "
            "--seed, --no-silences, --visits, --count, --unplug-every and --record do not "
            "apply");
    }
    if (options.replay.empty() && replaying) {
        Usage("--speed, --loop and --wait-for-reader need --replay");
    }
    if (options.waitForReader && !options.device.empty()) {
        Usage("--wait-for-reader needs the pseudo-terminal: it cannot be used with --device");
    }
    return options;
}

// The reader's end of the line: a pseudo-terminal of our own, or a given device.
class Line {
public:
    ~Line() { Close(); }

    // Empty on success, else what failed.
    std::string OpenPty() {
        char name[256] = {};
        int master = -1;
        int slave = -1;
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            return "cannot open a pseudo-terminal: " + ErrorText(errno);
        }
        m_master = master;
        m_slave = slave;  // held open: the line does not hang up between a monitor's opens
        m_path = name;
        termios tio{};
        if (::tcgetattr(m_slave, &tio) == 0) {
            // Raw: no echo, no line editing, no CR/LF translation, every byte as it is.
            ::cfmakeraw(&tio);
            ::cfsetispeed(&tio, B115200);
            ::cfsetospeed(&tio, B115200);
            ::tcsetattr(m_slave, TCSANOW, &tio);
        }
        return SetNonBlocking();
    }

    std::string OpenDevice(const std::string& path) {
        m_master = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_master < 0) return "cannot open " + path + ": " + ErrorText(errno);
        m_path = path;
        termios tio{};
        if (::isatty(m_master) != 0 && ::tcgetattr(m_master, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::cfsetispeed(&tio, B115200);
            ::cfsetospeed(&tio, B115200);
            ::tcsetattr(m_master, TCSANOW, &tio);
        }
        return {};
    }

    void Close() {
        if (m_master >= 0) ::close(m_master);
        if (m_slave >= 0) ::close(m_slave);
        m_master = m_slave = -1;
    }

    bool IsOpen() const { return m_master >= 0; }
    const std::string& Path() const { return m_path; }

    // Writes `bytes` from `done` on, waiting in poll while the line is full, until all is
    // written, `giveUpNs` passes, or a stop signal comes. Returns the new `done`, or
    // nothing when the line failed (`error` says why).
    std::optional<std::size_t> Write(std::string_view bytes, std::size_t done,
                                     std::int64_t giveUpNs, std::string& error) {
        while (done < bytes.size() && g_stop == 0) {
            const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                error = "cannot write to " + m_path + ": " + ErrorText(errno);
                return std::nullopt;
            }
            const std::int64_t left = giveUpNs - NowNs();
            if (left <= 0) break;
            pollfd pfd{m_master, POLLOUT, 0};
            const std::int64_t slice = left < kWaitSliceNs ? left : kWaitSliceNs;
            ::poll(&pfd, 1, static_cast<int>((slice + kNsPerMs - 1) / kNsPerMs));
        }
        return done;
    }

    // Whether a program has opened the line for its exclusive use (TIOCEXCL), as the
    // monitor's tty link does while the port is open.
    bool HeldExclusively() const {
        int exclusive = 0;
        return m_slave >= 0 && ::ioctl(m_slave, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    }

    // Bytes written and not yet read by anyone; 0 when it cannot tell.
    int Unread() const {
        int queued = 0;
        if (m_slave < 0 || ::ioctl(m_slave, FIONREAD, &queued) != 0) return 0;
        return queued;
    }

private:
    std::string SetNonBlocking() {
        const int flags = ::fcntl(m_master, F_GETFL);
        if (flags < 0 || ::fcntl(m_master, F_SETFL, flags | O_NONBLOCK) != 0 ||
            ::fcntl(m_master, F_SETFD, FD_CLOEXEC) != 0 ||
            ::fcntl(m_slave, F_SETFD, FD_CLOEXEC) != 0) {
            return "cannot set up the pseudo-terminal: " + ErrorText(errno);
        }
        return {};
    }

    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

// A symbolic link kept pointing at the reader's current device.
class Link {
public:
    explicit Link(std::string path) : m_path(std::move(path)) {}
    ~Link() { Remove(); }

    // Makes or replaces the link in one step (rename over it). Empty on success.
    std::string PointAt(const std::string& target) {
        const std::string temp = m_path + ".veltora-sim." + std::to_string(::getpid());
        ::unlink(temp.c_str());
        if (::symlink(target.c_str(), temp.c_str()) != 0) {
            return "cannot make the link " + temp + ": " + ErrorText(errno);
        }
        if (::rename(temp.c_str(), m_path.c_str()) != 0) {
            const int error = errno;
            ::unlink(temp.c_str());
            return "cannot make the link " + m_path + ": " + ErrorText(error);
        }
        m_target = target;
        return {};
    }

    // Removes the link, unless someone else has replaced it meanwhile.
    void Remove() {
        if (m_target.empty()) return;
        char buf[4096];
        const ssize_t n = ::readlink(m_path.c_str(), buf, sizeof buf);
        if (n >= 0 && std::string_view(buf, static_cast<std::size_t>(n)) == m_target) {
            ::unlink(m_path.c_str());
        }
        m_target.clear();
    }

private:
    std::string m_path;
    std::string m_target;
};

void InstallSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a signal cuts a wait short
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

// One thing a capture's script asks the reader to do, at `atMs` after the start.
struct ReplayStep {
    enum class Kind { Send, Lost, Back };
    Kind kind;
    std::int64_t atMs;
    std::string bytes;  // Send only
};

bool IsComment(std::string_view line, std::string_view word) {
    return line.starts_with(word) && (line.size() == word.size() || line[word.size()] == ' ');
}

// Reads a scenario (a capture or any other) into the steps of sending it. Lines that only a
// monitor acts on (buffer, tags, log, rows) are passed over; a line veltora-replay would
// refuse is refused here too, by the same reader. Bytes that a capture shows read after
// "# lost" had arrived before the loss (the link hands them over late), so they are sent
// before the unplug. Empty, with `error` set, when the scenario cannot be read or holds a
// bad line.
std::optional<std::vector<ReplayStep>> LoadReplay(const std::string& path, std::string& error) {
    using Kind = veltora::scenario::ScenarioReader::Kind;
    const std::optional<veltora::scenario::ScenarioSource> source =
        veltora::scenario::ScenarioSource::Open(path, false, error);
    if (!source) return std::nullopt;
    veltora::scenario::ScenarioReader reader(*source);

    std::vector<ReplayStep> steps;
    bool away = false;       // after a "# lost" and before its "# back"
    std::size_t lostAt = 0;  // while away: the index of the Lost step
    for (;;) {
        const veltora::scenario::ScenarioReader::Item item = reader.Next();
        // The waits so far: the reader keeps them within a year.
        const std::int64_t atMs = reader.ElapsedMs();
        switch (item.kind) {
            case Kind::End:
                return steps;
            case Kind::Error:
                error = reader.Message();
                return std::nullopt;
            case Kind::Comment:
                if (IsComment(item.text, "# lost")) {
                    away = true;
                    lostAt = steps.size();
                    steps.push_back({ReplayStep::Kind::Lost, atMs, {}});
                } else if (IsComment(item.text, "# back")) {
                    away = false;
                    steps.push_back({ReplayStep::Kind::Back, atMs, {}});
                }
                break;
            case Kind::Rx: {
                // The pieces of one long line join the same step, as lines at one time do.
                const std::size_t at = away ? lostAt : steps.size();
                if (at > 0 && steps[at - 1].kind == ReplayStep::Kind::Send &&
                    (away || steps[at - 1].atMs == atMs)) {
                    steps[at - 1].bytes += item.text;
                } else {
                    const std::int64_t when = away ? steps[lostAt].atMs : atMs;
                    steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(at),
                                 {ReplayStep::Kind::Send, when, std::string(item.text)});
                    if (away) ++lostAt;
                }
                break;
            }
            default:
                break;  // wait moves atMs; the rest is the monitor's
        }
    }
}

struct Totals {
    std::uint64_t reports = 0;
    std::uint64_t intact = 0;
    std::uint64_t bytes = 0;
};

template <typename PlugIn>
int SendTraffic(const Options& options, Line& line, std::optional<Link>& link, PlugIn& plugIn,
                std::FILE* record, Totals& totals) {
    ReaderTraffic traffic(options.traffic);
    int status = 0;
    const std::int64_t start = NowNs();
    const std::int64_t end = options.durationNs ? start + *options.durationNs : INT64_MAX;
    // Sending stops at `quietAt` before each unplug.
    std::int64_t quietAt = options.unplugEveryNs ? start + *options.unplugEveryNs : INT64_MAX;
    std::int64_t lineFreeNs = start;  // when the line has sent everything written so far

    // A report sent while the line is inside another one (that lost its terminator, or
    // was cut off by an unplug) is swallowed by it: not intact, whole as it is.
    bool lineOpen = false;

    Report report = traffic.Next();
    while (g_stop == 0 && NowNs() < end) {
        if (options.count && totals.reports >= *options.count) break;
        const std::int64_t sendAt = std::max(start + report.dueMs * kNsPerMs, lineFreeNs);
        if (sendAt >= quietAt) {
            // Unplug: silent first, then the line goes, then a new one comes.
            SleepUntil(std::min(quietAt + kQuietBeforeUnplugNs, end));
            if (g_stop != 0 || NowNs() >= end) break;
            line.Close();
            if (link) link->Remove();
            std::fprintf(stderr, "veltora-sim: unplugged\n");
            SleepUntil(std::min(NowNs() + kUnpluggedNs, end));
            if (g_stop != 0 || NowNs() >= end) break;
            if (const std::string error = plugIn(); !error.empty()) {
                std::fprintf(stderr, "veltora-sim: %s\n", error.c_str());
                status = kFailureStatus;
                break;
            }
            std::fprintf(stderr, "veltora-sim: plugged in on %s\n", line.Path().c_str());
            const std::int64_t back = NowNs();
            quietAt = back + *options.unplugEveryNs;
            lineFreeNs = std::max(lineFreeNs, back);
            // What fell due while the reader was away was never sent.
            while (start + report.dueMs * kNsPerMs < back) report = traffic.Next();
            continue;
        }
        SleepUntil(std::min(sendAt, end));
        if (g_stop != 0 || NowNs() >= end) break;

        std::string error;
        const std::optional<std::size_t> written =
            line.Write(report.bytes, 0, std::min(quietAt, end), error);
        if (!written) {
            std::fprintf(stderr, "veltora-sim: %s\n", error.c_str());
            status = kFailureStatus;
            break;
        }
        if (*written > 0) {
            ++totals.reports;
            const bool swallowed = lineOpen;
            lineOpen =
                LeavesReportOpen(std::string_view(report.bytes).substr(0, *written), lineOpen);
            // A report cut off by the end or an unplug did not go out whole.
            if (report.intact && !swallowed && *written == report.bytes.size()) {
                ++totals.intact;
                if (record != nullptr) {
                    // Stray bytes may stand before the report itself.
                    const std::string_view bytes = report.bytes;
                    const std::size_t from = bytes.rfind("RX: ") + 4;
                    const std::string_view payload = bytes.substr(from, bytes.size() - 2 - from);
                    std::fwrite(payload.data(), 1, payload.size(), record);
                    std::fputc('\n', record);
                }
            }
            totals.bytes += *written;
            lineFreeNs = std::max(lineFreeNs, sendAt) +
                         static_cast<std::int64_t>(*written) * kNsPerS / options.rate;
        }
        report = traffic.Next();
    }

    return status;
}

// Waits, `limitNs` at most, until a monitor has read what was written. The count only covers
// bytes the terminal has taken in: the last ones written may still be on their way from the
// master (the kernel moves them in a work queue, later under load), so the queue must stay
// empty for a while before it is believed.
void WaitUntilRead(const Line& line, std::int64_t limitNs) {
    const std::int64_t until = NowNs() + limitNs;
    std::int64_t emptySince = NowNs();
    while (g_stop == 0 && NowNs() < until) {
        if (line.Unread() > 0) emptySince = NowNs();
        if (NowNs() - emptySince >= kEmptyForNs) return;
        SleepUntil(std::min(NowNs() + 10 * kNsPerMs, until));
    }
}

// Sends a capture's bytes at its times (divided by --speed), unplugging at its losses when
// there is a link to take away.
template <typename PlugIn>
int PlayReplay(const Options& options, const std::vector<ReplayStep>& steps, Line& line,
               std::optional<Link>& link, PlugIn& plugIn, Totals& totals) {
    if (options.waitForReader) {
        std::fprintf(stderr, "veltora-sim: waiting for a monitor to open %s\n",
                     line.Path().c_str());
        while (g_stop == 0 && !line.HeldExclusively()) SleepUntil(NowNs() + 20 * kNsPerMs);
    }
    std::int64_t base = NowNs();
    const std::int64_t end = options.durationNs ? base + *options.durationNs : INT64_MAX;
    const bool sends = std::any_of(steps.begin(), steps.end(), [](const ReplayStep& step) {
        return step.kind == ReplayStep::Kind::Send;
    });
    const std::int64_t lengthMs = steps.empty() ? 0 : steps.back().atMs;
    auto dueAt = [&](std::int64_t atMs) {
        if (options.speed <= 0.0) return NowNs();
        // A year of waits at the slowest --speed is centuries: past kFarNs the time is
        // never reached, and saturating keeps the sum from overflowing.
        constexpr double kFarNs = 4e18;
        const double ns = static_cast<double>(atMs) * static_cast<double>(kNsPerMs) / options.speed;
        if (ns >= kFarNs || base > INT64_MAX - static_cast<std::int64_t>(kFarNs)) return INT64_MAX;
        return base + static_cast<std::int64_t>(std::llround(ns));
    };
    std::string tail;  // the end of what was sent, where a marker may start
    bool unplugged = false;
    while (true) {
        for (const ReplayStep& step : steps) {
            SleepUntil(std::min(dueAt(step.atMs), end));
            if (g_stop != 0 || NowNs() >= end) return 0;
            switch (step.kind) {
                case ReplayStep::Kind::Send: {
                    if (!line.IsOpen()) break;
                    std::string error;
                    const std::optional<std::size_t> written =
                        line.Write(step.bytes, 0, end, error);
                    if (!written) {
                        std::fprintf(stderr, "veltora-sim: %s\n", error.c_str());
                        return kFailureStatus;
                    }
                    totals.bytes += *written;
                    const std::string seen = tail + step.bytes.substr(0, *written);
                    for (auto at = seen.find("RX: "); at != std::string::npos;
                         at = seen.find("RX: ", at + 4)) {
                        ++totals.reports;
                    }
                    tail = seen.substr(seen.size() - std::min<std::size_t>(seen.size(), 3));
                    break;
                }
                case ReplayStep::Kind::Lost:
                    if (!link || unplugged) break;
                    WaitUntilRead(line, kQuietBeforeUnplugNs);
                    line.Close();
                    link->Remove();
                    unplugged = true;
                    tail.clear();
                    std::fprintf(stderr, "veltora-sim: unplugged\n");
                    break;
                case ReplayStep::Kind::Back:
                    if (!unplugged) break;
                    if (const std::string error = plugIn(); !error.empty()) {
                        std::fprintf(stderr, "veltora-sim: %s\n", error.c_str());
                        return kFailureStatus;
                    }
                    unplugged = false;
                    std::fprintf(stderr, "veltora-sim: plugged in on %s\n", line.Path().c_str());
                    break;
            }
        }
        if (!options.loop || !sends) return 0;
        if (unplugged) {
            // A capture that ends while the reader is away: it comes back for the next pass.
            if (const std::string error = plugIn(); !error.empty()) {
                std::fprintf(stderr, "veltora-sim: %s\n", error.c_str());
                return kFailureStatus;
            }
            unplugged = false;
        }
        base = options.speed > 0.0 ? dueAt(lengthMs) : NowNs();
    }
}

int Run(const Options& options, const std::vector<ReplayStep>& replay) {
    Line line;
    std::optional<Link> link;
    if (!options.link.empty()) link.emplace(options.link);

    auto plugIn = [&]() -> std::string {
        std::string error =
            options.device.empty() ? line.OpenPty() : line.OpenDevice(options.device);
        if (error.empty() && link) error = link->PointAt(line.Path());
        return error;
    };
    if (const std::string error = plugIn(); !error.empty()) {
        std::fprintf(stderr, "veltora-sim: %s\n", error.c_str());
        return kFailureStatus;
    }
    const std::string& shown = link ? options.link : line.Path();
    if (options.printPath) {
        std::printf("%s\n", shown.c_str());
    } else {
        std::printf("veltora-sim: reader on %s\n", shown.c_str());
    }
    std::fflush(stdout);
    if (link)
        std::fprintf(stderr, "veltora-sim: %s -> %s\n", options.link.c_str(), line.Path().c_str());

    std::FILE* record = nullptr;
    if (!options.record.empty()) {
        record = std::fopen(options.record.c_str(), "w");
        if (record == nullptr) {
            std::fprintf(stderr, "veltora-sim: cannot write %s: %s\n", options.record.c_str(),
                         ErrorText(errno).c_str());
            return kFailureStatus;
        }
    }

    Totals totals;
    int status = 0;
    if (!options.replay.empty()) {
        status = PlayReplay(options, replay, line, link, plugIn, totals);
    } else {
        status = SendTraffic(options, line, link, plugIn, record, totals);
    }

    // Give a monitor the chance to read what is still queued before the line closes.
    if (g_stop == 0 && line.IsOpen()) WaitUntilRead(line, kLingerNs);
    line.Close();
    if (link) link->Remove();
    if (record != nullptr && std::fclose(record) != 0) {
        std::fprintf(stderr, "veltora-sim: cannot write %s: %s\n", options.record.c_str(),
                     ErrorText(errno).c_str());
        status = kFailureStatus;
    }
    std::printf("veltora-sim: sent %llu reports, %llu intact, %llu bytes\n",
                static_cast<unsigned long long>(totals.reports),
                static_cast<unsigned long long>(totals.intact),
                static_cast<unsigned long long>(totals.bytes));
    std::fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    std::vector<ReplayStep> replay;
    if (!options.replay.empty()) {
        std::string error;
        std::optional<std::vector<ReplayStep>> steps = LoadReplay(options.replay, error);
        if (!steps) {
            std::fprintf(stderr, "veltora-sim: %s\n", error.c_str());
            return kUsageStatus;
        }
        replay = std::move(*steps);
    }
    InstallSignals();
    return Run(options, replay);
}
