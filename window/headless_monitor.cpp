/*
 * Runs the packet intake from Qt timers on a QCoreApplication and writes its figures either as
 * plain lines or as a redrawn terminal picture. RunHeadless checks the options, sets up a signal
 * pipe and the log, and hands control to a HeadlessMonitor; the receive and tag ticks begin once
 * TryOpen succeeds. Those ticks leave their latest texts in m_dataText and m_tagsText, and the
 * one-second timer turns these and the intake's counters into output and broker status. A stop
 * signal travels from the handler through the pipe to RequestStop, whose finished signal ends the
 * event loop.
 */
#include "window/headless_monitor.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFile>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/log_place.h"
#include "mqtt/mqtt_json.h"
#include "serial/qt_serial_link.h"

namespace veltora {
namespace {

constexpr int kCheckBufferMs = 100;
constexpr int kCheckTagsMs = 500;
constexpr int kSecondMs = 1000;
constexpr int kOpenRetryMs = 1000;
constexpr int kScreenWidth = 80;
constexpr int kScreenHeight = 25;

std::vector<std::string> SplitCrLf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = text.find("\r\n", begin);
        if (end == std::string::npos) {
            lines.push_back(text.substr(begin));
            break;
        }
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 2;
    }
    return lines;
}

// Breaks only at blanks, so a word longer than the width gets a line of its own, uncut. With width
// 10, "abcd efgh ij" gives "abcd efgh" (4 + 1 + 4 = 9 fits) and then "ij" (9 + 1 + 2 = 12 does
// not).
std::vector<std::string> Wrap(const std::string& line, std::size_t width) {
    std::vector<std::string> out;
    std::string current;
    std::size_t begin = 0;
    // The test is <= because begin may equal the size after a trailing blank; that pass takes an
    // empty word and moves begin past the end, which stops the loop.
    while (begin <= line.size()) {
        std::size_t end = line.find(' ', begin);
        if (end == std::string::npos) end = line.size();
        const std::string word = line.substr(begin, end - begin);
        if (!current.empty() && current.size() + 1 + word.size() > width) {
            out.push_back(current);
            current.clear();
        }
        if (!current.empty()) current += ' ';
        current += word;
        begin = end + 1;
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

std::string ToLocal(const QString& text) {
    return text.toLocal8Bit().toStdString();
}

}  // namespace

std::vector<std::string> ScreenLines(const std::string& dataText, const std::string& tagsText,
                                     const std::string& statusLine, int width, int height) {
    const auto w = static_cast<std::size_t>(std::max(width, 1));
    const std::vector<std::string> status = Wrap(statusLine, w);
    std::vector<std::string> lines = SplitCrLf(dataText);
    lines.emplace_back();
    std::vector<std::string> tags = SplitCrLf(tagsText);
    // The blank line above the status line, and the status line itself.
    const auto room = static_cast<std::ptrdiff_t>(height) -
                      static_cast<std::ptrdiff_t>(lines.size()) - 1 -
                      static_cast<std::ptrdiff_t>(status.size());
    // The room is signed because the data and status lines alone may exceed the height; unsigned
    // it would wrap to a huge number and nothing would be cut. With height 25, three data lines,
    // the blank after them and two status lines, the room is 25 - 4 - 1 - 2 = 18.
    if (static_cast<std::ptrdiff_t>(tags.size()) > room) {
        // The summary's three heading lines always show; the tag list gives way.
        const std::ptrdiff_t keep = std::max<std::ptrdiff_t>(room - 1, 0);
        // One line of the room goes to the marker, so in that example 30 tag lines keep 17 and end
        // in "+13 more", and the picture comes to exactly 25 lines.
        const auto hidden = static_cast<std::ptrdiff_t>(tags.size()) - keep;
        tags.resize(static_cast<std::size_t>(keep));
        tags.push_back("+" + std::to_string(hidden) + " more");
    }
    lines.insert(lines.end(), tags.begin(), tags.end());
    lines.emplace_back();
    lines.insert(lines.end(), status.begin(), status.end());
    for (std::string& line : lines) {
        if (line.size() > w) line.resize(w);
    }
    // Reached when the data and status lines leave too little room for the tags; lines are then
    // dropped from the end.
    if (lines.size() > static_cast<std::size_t>(std::max(height, 1))) {
        lines.resize(static_cast<std::size_t>(std::max(height, 1)));
    }
    return lines;
}

// Only wires things together: no port is opened and no timer runs before Start. The members are
// built in the order the class declares them, not the order of this list, so moving a declaration
// can break the intake's use of the capture's clock.
HeadlessMonitor::HeadlessMonitor(const HeadlessOptions& options, std::unique_ptr<PortLink> link,
                                 Clock& clock, PacketLog log, Output output, QObject* parent)
    : QObject(parent),
      m_options(options),
      m_link(std::move(link)),
      m_clock(clock),
      m_capture(clock),
      m_intake(m_capture.TickClock(), std::move(log)),
      m_output(output),
      m_log(options.log) {
    if (m_options.mqtt) {
        m_mqtt = std::make_unique<MqttOutlet>(*m_options.mqtt, clock);
        connect(m_mqtt.get(), &MqttOutlet::failed, this,
                [this](const QString& message) { Fail(message); });
        connect(m_mqtt.get(), &MqttOutlet::stateChanged, this, [this](bool up, const QString&) {
            if (up) {
                std::fprintf(m_output.err, "veltora: MQTT broker connected, publishing under %s\n",
                             qPrintable(m_mqtt->TopicPrefix()));
                std::fflush(m_output.err);
            }
        });
        // The observer keeps a plain pointer. It stays valid while ticks run because m_mqtt is not
        // replaced after this, and RequestStop stops the outlet without destroying it.
        MqttOutlet* outlet = m_mqtt.get();
        m_intake.AddPacketObserver(
            [outlet](const PacketFields& packet, const ClockReading& reading) {
                outlet->OnPacket(packet, reading);
            });
    }
    connect(m_link.get(), &PortLink::linkLost, this, &HeadlessMonitor::OnLinkLost);
    connect(m_link.get(), &PortLink::linkRestored, this, &HeadlessMonitor::OnLinkRestored);
    m_capture.Attach(*m_link);
    m_capture.SetMaxBytes(m_options.capture.maxBytes);
    connect(&m_capture, &CaptureControl::failed, this, &HeadlessMonitor::Fail);

    m_tmrOpen.setInterval(kOpenRetryMs);
    connect(&m_tmrOpen, &QTimer::timeout, this, &HeadlessMonitor::TryOpen);
    m_tmrCheckBuffer.setInterval(kCheckBufferMs);
    connect(&m_tmrCheckBuffer, &QTimer::timeout, this, &HeadlessMonitor::CheckBuffer);
    m_tmrCheckTags.setInterval(kCheckTagsMs);
    connect(&m_tmrCheckTags, &QTimer::timeout, this, &HeadlessMonitor::CheckTags);
    m_tmrSecond.setInterval(kSecondMs);
    connect(&m_tmrSecond, &QTimer::timeout, this, &HeadlessMonitor::EverySecond);
}

HeadlessMonitor::~HeadlessMonitor() = default;

// The port is set on the link before TryOpen, since PortOpen takes no argument.
void HeadlessMonitor::Start() {
    m_intake.dbBuildRS();
    m_link->SetCommPort(m_options.port);
    if (m_mqtt) {
        // The broker side is given the resolved device name, and the text as typed only when it
        // does not resolve.
        const PortResolution resolved = ResolvePort(m_options.port);
        m_mqtt->Start(resolved.device.isEmpty() ? m_options.port : resolved.device);
    }
    // Started when the port opens.
    if (!m_options.capture.file.isEmpty()) m_capture.Start(m_options.capture.file, m_log);
    TryOpen();
    m_tmrSecond.start();
    // Prints a first line at once, whether or not the port opened, instead of leaving the output
    // empty for a second.
    Show(true);
}

// Called by Start and then by m_tmrOpen until the first success. m_open is never cleared again: a
// reader that goes away later is reported through the link's own signals and does not come back
// through here.
void HeadlessMonitor::TryOpen() {
    if (m_stopping || m_open) return;
    const QString failure = m_link->PortOpen();
    if (!failure.isEmpty()) {
        // Printed when it changes, not every second.
        if (failure != m_lastOpenFailure)
            Fail(failure + QStringLiteral("; trying again every second"));
        m_lastOpenFailure = failure;
        if (!m_tmrOpen.isActive()) m_tmrOpen.start();
        return;
    }
    m_tmrOpen.stop();
    // A remembered failure means the user was told of retries, so the success is announced as
    // well; a port that opens at the first try stays silent.
    if (!m_lastOpenFailure.isEmpty()) {
        std::fprintf(m_output.err, "veltora: reading %s\n", qPrintable(m_link->DeviceName()));
        std::fflush(m_output.err);
    }
    m_open = true;
    m_reading = true;
    // Comes before the ticks start, so that a capture requested in Start has been told of the port
    // by the first receive tick.
    m_capture.PortOpened(m_log);
    if (m_capture.Active()) {
        std::fprintf(m_output.err, "veltora: capturing to %s\n",
                     QFile::encodeName(m_capture.Path()).constData());
        std::fflush(m_output.err);
    }
    m_tmrCheckBuffer.start();
    m_tmrCheckTags.start();
}

// Only the flag behind "link=" changes here; the receive and tag ticks go on running until
// OnLinkRestored sets it back.
void HeadlessMonitor::OnLinkLost(const QString& device, const QString& reason) {
    m_reading = false;
    // Both values go to a single arg() call, which fills %1 and %2 in one pass, so a percent sign
    // inside the device name is not taken for a placeholder.
    Fail(QStringLiteral("the reader on %1 is gone%2; trying again every second")
             .arg(device, reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
}

void HeadlessMonitor::OnLinkRestored(const QString& device) {
    m_reading = true;
    std::fprintf(m_output.err, "veltora: the reader on %s is back\n", qPrintable(device));
    std::fflush(m_output.err);
}

// Also the slot for failures of the capture and the broker outlet. It prints and returns; nothing
// is stopped here.
void HeadlessMonitor::Fail(const QString& message) {
    std::fprintf(m_output.err, "veltora: %s\n", qPrintable(message));
    std::fflush(m_output.err);
}

// The intake reads from the capture's source, between BeginReceive and EndReceive, so keep the
// three calls together and in this order. A tick without a status leaves the previous data text on
// show.
void HeadlessMonitor::CheckBuffer() {
    if (m_stopping) return;
    m_capture.BeginReceive(m_log);
    const PacketIntake::Tick tick = m_intake.CheckBuffer(m_capture.Source(), m_log);
    m_capture.EndReceive();
    if (tick.status) m_dataText = *tick.status;
    if (tick.logFailure) {
        // Later ticks then pass false to the intake, so a log that cannot be written is reported
        // once and not ten times a second.
        m_log = false;
        Fail(QString::fromLocal8Bit(tick.logFailure->data(),
                                    static_cast<qsizetype>(tick.logFailure->size())) +
             QStringLiteral("; logging is off"));
    }
}

void HeadlessMonitor::CheckTags() {
    if (m_stopping) return;
    m_capture.BeginTags();
    const std::optional<std::string> summary = m_intake.CheckTags();
    m_capture.EndTags();
    // Without a summary the tags text and the active count keep their last values, and the broker
    // is sent nothing.
    if (!summary) return;
    m_tagsText = *summary;
    // A summary that does not parse still becomes the tags text and is still passed on; only
    // m_active stays as it was.
    if (const auto parsed = ParseTagSummary(*summary)) {
        m_active = static_cast<std::int64_t>(parsed->active.size());
    }
    if (m_mqtt) m_mqtt->OnTagSummary(*summary);
}

// Leaves out the time on purpose: Show compares this text with the last one shown, and a clock
// reading in it would make every second look like a change.
std::string HeadlessMonitor::Figures() const {
    std::string s = "packets=" + WholeNumber(m_intake.dPackets());
    s += " errors=" + std::to_string(m_intake.lErrors());
    s += " data=" + std::to_string(m_intake.sBuffer().size());
    s += " tags=" + std::to_string(m_intake.rsTags().RecordCount());
    s += " active=" + std::to_string(m_active);
    s += m_reading ? " link=reading" : " link=gone";
    s += " mqtt=" + (m_mqtt ? ToLocal(m_mqtt->StateWord()) : std::string("off"));
    s += " dropped=" + std::to_string(m_mqtt ? m_mqtt->Dropped() : 0);
    if (!m_options.capture.file.isEmpty()) {
        s += " capture=";
        if (m_capture.Active()) {
            s += std::to_string(m_capture.Size());
        } else {
            s += m_capture.Waiting() ? "waiting" : "stopped";
        }
    }
    return s;
}

std::string HeadlessMonitor::StatusLine() const {
    return IsoLocalTime(m_clock.Now().wallMs, false) + " " + Figures();
}

// The broker gets the figures on each call, changed or not; only the printing in Show is held back
// when nothing moved.
void HeadlessMonitor::PublishStatusAndShow() {
    if (m_mqtt) {
        StatusFigures figures;
        figures.packets = m_intake.dPackets();
        figures.errors = m_intake.lErrors();
        figures.data = m_intake.sBuffer().size();
        figures.reading = m_reading;
        m_mqtt->OnStatus(figures);
    }
    Show(false);
}

void HeadlessMonitor::EverySecond() {
    if (m_stopping) return;
    PublishStatusAndShow();
}

void HeadlessMonitor::Show(bool force) {
    // On a terminal the data and tags texts count as well, since they can change while the figures
    // stay the same.
    const std::string figures = m_output.terminal ? m_dataText + m_tagsText + Figures() : Figures();
    if (!force && figures == m_lastShown) return;
    m_lastShown = figures;
    const std::string line = StatusLine();
    if (!m_output.terminal) {
        std::fprintf(m_output.out, "%s\n", line.c_str());
    } else {
        // Home, each line cleared to its end, the rest of the screen cleared: no flicker.
        std::string frame = "\x1b[H";
        const auto lines = ScreenLines(m_dataText, m_tagsText, line, kScreenWidth, kScreenHeight);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            frame += lines[i];
            frame += "\x1b[K";
            // No line end follows the last line, because after a full 25-line picture it would
            // scroll a terminal of that height by one.
            if (i + 1 < lines.size()) frame += '\n';
        }
        frame += "\x1b[J";
        std::fwrite(frame.data(), 1, frame.size(), m_output.out);
    }
    std::fflush(m_output.out);
}

// The order matters: the timers stop first, the closing status goes out while the outlet still
// runs, and only then are the outlet stopped and the link released. A second call returns at once,
// so finished is emitted a single time.
void HeadlessMonitor::RequestStop() {
    if (m_stopping) return;
    m_tmrOpen.stop();
    m_tmrCheckBuffer.stop();
    m_tmrCheckTags.stop();
    m_tmrSecond.stop();
    PublishStatusAndShow();
    // From here on TryOpen and the ticks return early; m_link is about to become null, and TryOpen
    // would call through it.
    m_stopping = true;
    // The picture leaves the cursor at the end of its last line, so this puts the shell's prompt
    // on a new one.
    if (m_output.terminal) std::fputc('\n', m_output.out);
    std::fflush(m_output.out);
    if (m_mqtt) m_mqtt->Stop();
    m_link.reset();
    emit finished(0);
}

namespace {

// At file scope because a signal handler is passed no context of its own. Index 0 is the end that
// is read, 1 the end that is written.
int g_signalPipe[2] = {-1, -1};

// Restricted to write(), which is allowed in a signal handler. errno is put back because the
// interrupted code may be about to read it. If the pipe is full the byte is lost without harm, as
// the bytes already waiting will wake the event loop.
extern "C" void OnStopSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

int RunHeadless(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const HeadlessOptions options = HeadlessFromCommandLine(QCoreApplication::arguments());
    // A port text that can never name a device is a bad option; a device that is missing
    // now may come (a reader plugged in later).
    if (const PortResolution port = ResolvePort(options.port); port.device.isEmpty()) {
        std::fprintf(stderr, "veltora: %s\n", qPrintable(port.error));
        return kUsageExit;
    }

    // The handler only writes to a pipe; the event loop reads it between ticks.
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "veltora: cannot set up signal handling: %s\n", std::strerror(errno));
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Lets restartable system calls resume after a signal instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A broker that closes the socket under a write must not end the program (main has
    // done so too; this mode must not depend on it).
    ::signal(SIGPIPE, SIG_IGN);

    // Declared before the monitor, which keeps a reference to it, and so destroyed after it.
    SystemClock clock;
    // The window's log place: beside a user's own install, else the user's state folder;
    // a named file may be a link to one.
    const LogPlaceSystem system = RealLogPlaceSystem();
    const LogPlace place =
        options.logFile.isEmpty()
            ? DefaultLogPlace(system)
            : NamedLogPlace(QFile::encodeName(options.logFile).toStdString(), system);
    // Only a log file named by the user is refused here as a usage error, and that happens even
    // before the log is opened for any report.
    if (!options.logFile.isEmpty() && place.path.empty()) {
        std::fprintf(stderr, "veltora: %s\n", place.failure.c_str());
        return kUsageExit;
    }
    const std::string logPath = place.path;
    if (options.log) {
        if (const std::string failure = PrepareLogPlace(place); !failure.empty()) {
            // The first report then fails to log, is said so, and logging goes off.
            std::fprintf(stderr, "veltora: %s\n", failure.c_str());
        }
    }
    HeadlessMonitor::Output output;
    // Standard output alone decides: sent to a file or a pipe it gets plain lines, even if
    // standard error is still a terminal.
    output.terminal = ::isatty(STDOUT_FILENO) == 1;
    const PacketLog log(logPath, place.links);
    HeadlessMonitor monitor(options, std::make_unique<QtSerialLink>(), clock, log, output);
    QObject::connect(&monitor, &HeadlessMonitor::finished, &app,
                     [](int code) { QCoreApplication::exit(code); });

    // Declared after the monitor, so it is destroyed first and its lambda cannot run with a dead
    // reference.
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &monitor, [&monitor] {
        char bytes[16];
        // Empties the pipe, since leftover bytes would activate the notifier again. Three quick
        // signals leave three bytes: one read takes them all, and the next fails and ends the
        // loop.
        while (::read(g_signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        monitor.RequestStop();
    });

    if (options.log) std::fprintf(stderr, "veltora: logging to %s\n", logPath.c_str());
    // Runs before exec, so the first open and the first status line do not wait for the event
    // loop. A signal arriving meanwhile stays in the pipe until exec starts, which is also when
    // QCoreApplication::exit can take effect.
    monitor.Start();
    return QCoreApplication::exec();
}

}  // namespace veltora
