#include "app/headless_face.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/stop_signals.h"
#include "log/log_place.h"
#include "mqtt/mqtt_json.h"
#include "mqtt/mqtt_outlet.h"
#include "serial/tty_link.h"
#include "web/web_server.h"

namespace veltora {
namespace {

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

std::vector<std::string> Wrap(const std::string& line, std::size_t width) {
    std::vector<std::string> out;
    std::string current;
    std::size_t begin = 0;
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

// `message` to begin a line the face goes on with: the link's and the log's messages
// are sentences, and "cannot open X.; trying again" reads as a slip.
QString Clause(QString message) {
    while (message.endsWith(QLatin1Char('.'))) message.chop(1);
    return message;
}

}  // namespace

std::vector<std::string> ScreenLines(
    const std::string& dataText, const std::string& tagsText, const std::string& statusLine,
    int width, int height, const std::function<std::string_view(std::size_t activeRow)>& nameOf) {
    const auto w = static_cast<std::size_t>(std::max(width, 1));
    const std::vector<std::string> status = Wrap(statusLine, w);
    std::vector<std::string> lines = SplitCrLf(dataText);
    lines.emplace_back();
    std::vector<std::string> tags = SplitCrLf(tagsText);
    // The blank line above the status line, and the status line itself.
    const auto room = static_cast<std::ptrdiff_t>(height) -
                      static_cast<std::ptrdiff_t>(lines.size()) - 1 -
                      static_cast<std::ptrdiff_t>(status.size());
    if (static_cast<std::ptrdiff_t>(tags.size()) > room) {
        // The summary's three heading lines always show; the tag list gives way.
        const std::ptrdiff_t keep = std::max<std::ptrdiff_t>(room - 1, 0);
        const auto hidden = static_cast<std::ptrdiff_t>(tags.size()) - keep;
        tags.resize(static_cast<std::size_t>(keep));
        tags.push_back("+" + std::to_string(hidden) + " more");
    }
    // The summary's three heading lines come before the first active tag's.
    constexpr std::size_t kHeading = 3;
    if (nameOf) {
        const std::size_t shown = tags.size() < kHeading ? 0 : tags.size() - kHeading;
        const bool cut = tags.size() > kHeading && tags.back().starts_with('+');
        for (std::size_t i = 0; i + (cut ? 1 : 0) < shown; ++i) {
            const std::string_view name = nameOf(i);
            if (!name.empty()) (tags[kHeading + i] += "  ") += name;
        }
    }
    lines.insert(lines.end(), tags.begin(), tags.end());
    lines.emplace_back();
    lines.insert(lines.end(), status.begin(), status.end());
    for (std::string& line : lines) {
        if (line.size() > w) line.resize(w);
    }
    if (lines.size() > static_cast<std::size_t>(std::max(height, 1))) {
        lines.resize(static_cast<std::size_t>(std::max(height, 1)));
    }
    return lines;
}

HeadlessFace::HeadlessFace(MonitorSession& session, Output output, QObject* parent)
    : QObject(parent), m_session(session), m_output(output) {
    // Only the screen shows the Tags pane's text; the status lines show its figures.
    m_session.SetSummaryText(m_output.terminal);
    if (MqttOutlet* mqtt = m_session.Mqtt()) {
        connect(mqtt, &MqttOutlet::failed, this, &HeadlessFace::Say);
        connect(mqtt, &MqttOutlet::stateChanged, this, [this, mqtt](bool up, const QString&) {
            OnStateChange();
            if (up) {
                Say(QStringLiteral("MQTT broker connected, publishing under %1")
                        .arg(mqtt->TopicPrefix()));
            }
        });
    }
    connect(&m_session, &MonitorSession::openFailed, this, [this](const QString& failure) {
        Say(Clause(failure) + QStringLiteral("; trying again every second"));
    });
    connect(&m_session, &MonitorSession::opened, this, [this](const QString& device) {
        // Always said: a service's journal then shows the speed a garbled line was read at.
        Say(QStringLiteral("reading %1, %2 8N1").arg(device).arg(m_session.Options().baud));
        if (m_session.Capture().Active()) {
            Say(QStringLiteral("capturing to %1").arg(m_session.Capture().Path()));
        }
        OnStateChange();
    });
    connect(&m_session, &MonitorSession::linkLost, this,
            [this](const QString& device, const QString& reason) {
                Say(QStringLiteral("the reader on %1 is gone%2; trying again every second")
                        .arg(device, reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
                OnStateChange();
            });
    connect(&m_session, &MonitorSession::linkRestored, this, [this](const QString& device) {
        Say(QStringLiteral("the reader on %1 is back").arg(device));
        OnStateChange();
    });
    connect(&m_session, &MonitorSession::received, this, [this](const ReceiveFigures& figures) {
        if (figures.status) m_dataText = *figures.status;
    });
    connect(&m_session, &MonitorSession::logFailed, this, [this](const QString& message) {
        Say(Clause(message) + QStringLiteral("; logging is off"));
    });
    connect(&m_session.Capture(), &CaptureControl::failed, this, &HeadlessFace::Say);
    connect(&m_session, &MonitorSession::namesProblems, this, [this](const QStringList& problems) {
        for (const QString& problem : problems) Say(problem);
    });
    connect(&m_session, &MonitorSession::secondTick, this, &HeadlessFace::OnSecond);
    if (m_output.events && !m_output.terminal) {
        connect(&m_session, &MonitorSession::presence, this, [this](const PresenceNews& news) {
            std::fprintf(m_output.out, "%s\n", PresenceLine(news.event, news.context).c_str());
            std::fflush(m_output.out);
        });
    }
}

void HeadlessFace::CheckHistory() {
    const std::string problem = m_session.PresenceHistory().problem;
    if (problem == m_historySaid) return;
    m_historySaid = problem;
    if (!problem.empty()) Say(QString::fromStdString(problem));
}

void HeadlessFace::Start() {
    if (m_session.Options().log) {
        if (const QString failure = m_session.SetLogging(true); !failure.isEmpty()) {
            Say(Clause(failure) + QStringLiteral("; logging is off"));
        } else {
            Say(QStringLiteral("logging to %1")
                    .arg(QFile::decodeName(m_session.Intake().Log().Path().c_str())));
        }
    }
    m_session.OpenRetrying();
    Show(true);
}

void HeadlessFace::Say(const QString& message) {
    std::fprintf(m_output.err, "veltora: %s\n", qPrintable(message));
    std::fflush(m_output.err);
}

std::string HeadlessFace::Figures() const {
    const PacketIntake& intake = m_session.Intake();
    const MqttOutlet* mqtt = m_session.Mqtt();
    const std::optional<TagSummary>& summary = m_session.LastSummary();
    std::string s = "packets=" + WholeNumber(intake.dPackets());
    s += " errors=" + std::to_string(intake.lErrors());
    s += " data=" + std::to_string(intake.sBuffer().size());
    s += " tags=" + std::to_string(intake.rsTags().RecordCount());
    s += " active=" + std::to_string(summary ? summary->active.size() : 0);
    s += m_session.Reading() ? " link=reading" : " link=gone";
    s += " mqtt=" + (mqtt ? mqtt->StateWord().toStdString() : std::string("off"));
    s += " dropped=" + std::to_string(mqtt ? mqtt->Dropped() : 0);
    // What the intake dropped since the start, after the fields scripts already read.
    s += " notfour=" + std::to_string(intake.DroppedReports());
    s += " nomarker=" + std::to_string(intake.Lines().NoMarkerLines());
    if (!m_session.Options().capture.file.isEmpty()) {
        const CaptureControl& capture = m_session.Capture();
        s += " capture=";
        if (capture.Active()) {
            s += std::to_string(capture.Size());
        } else {
            s += capture.Waiting() ? "waiting" : "stopped";
        }
    }
    // Only with names, as capture= only with a capture: the lines of a monitor without
    // a names file stay as they were.
    if (const std::size_t names = m_session.Names().Count(); names > 0)
        s += " names=" + std::to_string(names);
    const HistoryState history = m_session.PresenceHistory();
    if (history.dropped > 0) s += " history-dropped=" + std::to_string(history.dropped);
    if (!history.problem.empty()) s += " " + history.problem;
    return s;
}

std::string HeadlessFace::StateWords() const {
    const MqttOutlet* mqtt = m_session.Mqtt();
    return (m_session.Reading() ? "reading " : "gone ") +
           (mqtt ? mqtt->StateWord().toStdString() : std::string("off"));
}

void HeadlessFace::OnSecond() {
    CheckHistory();
    if (m_output.terminal) {
        Show(false);
        return;
    }
    // Fixed boundaries: a line at once for a state change does not move the next one.
    if (++m_secondsSinceLine < std::max(m_output.statusEvery, 1)) return;
    m_secondsSinceLine = 0;
    Show(false);
}

void HeadlessFace::OnStateChange() {
    // Before Start's first line there is nothing to tell apart yet.
    if (m_lastShown.empty() || StateWords() == m_lastStateShown) return;
    Show(false);
}

std::string HeadlessFace::StatusLine() const {
    return IsoLocalTime(m_session.SessionClock().Now().wallMs, false) + " " + Figures();
}

void HeadlessFace::Show(bool force) {
    const std::optional<TagSummary>& summary = m_session.LastSummary();
    const std::string& tagsText = summary ? summary->text : std::string();
    const std::string figures = m_output.terminal ? m_dataText + tagsText + Figures() : Figures();
    if (!force && figures == m_lastShown) return;
    m_lastShown = figures;
    m_lastStateShown = StateWords();
    const std::string line = StatusLine();
    if (!m_output.terminal) {
        std::fprintf(m_output.out, "%s\n", line.c_str());
    } else {
        // Home, each line cleared to its end, the rest of the screen cleared: no flicker.
        std::string frame = "\x1b[H";
        const auto nameOf = [&](std::size_t row) {
            return m_session.Names().Find(summary->active[row].tag);
        };
        const auto lines = ScreenLines(m_dataText, tagsText, line, kScreenWidth, kScreenHeight,
                                       summary && m_session.Names().Count() > 0
                                           ? std::function<std::string_view(std::size_t)>(nameOf)
                                           : std::function<std::string_view(std::size_t)>());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            frame += lines[i];
            frame += "\x1b[K";
            if (i + 1 < lines.size()) frame += '\n';
        }
        frame += "\x1b[J";
        std::fwrite(frame.data(), 1, frame.size(), m_output.out);
    }
    std::fflush(m_output.out);
}

void HeadlessFace::RequestStop() {
    if (m_session.Stopped()) return;
    Show(false);
    m_session.Stop();  // the last counters go to the broker, then "offline"
    if (m_output.terminal) std::fputc('\n', m_output.out);
    std::fflush(m_output.out);
    emit finished(0);
}

bool SayPage(const WebServer* web, const QString& failure) {
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "veltora: %s\n", qPrintable(failure));
        return false;
    }
    if (web != nullptr) {
        std::printf("veltora: the page is at %s\n", qPrintable(web->Url()));
        std::fflush(stdout);
    }
    return true;
}

int RunHeadless(const CommandLine& line, int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const SessionOptions& options = line.session;
    // A port text that can never name a device is a bad option; a device that is missing
    // now may come (a reader plugged in later).
    if (const PortResolution port = ResolvePort(options.port); port.device.isEmpty()) {
        std::fprintf(stderr, "veltora: %s\n", qPrintable(port.error));
        return kUsageExit;
    }
    const LogPlace place = SessionLogPlace(options.logFile, RealLogPlaceSystem());
    if (!options.logFile.isEmpty() && place.path.empty()) {
        std::fprintf(stderr, "veltora: %s\n", place.failure.c_str());
        return kUsageExit;
    }

    StopSignals stopSignals;
    if (const QString failure = stopSignals.Install(); !failure.isEmpty()) {
        std::fprintf(stderr, "veltora: %s\n", qPrintable(failure));
        return 1;
    }
    // A broker that closes the socket under a write must not end the program (main has
    // done so too; this face must not depend on it).
    ::signal(SIGPIPE, SIG_IGN);

    SystemClock clock;
    MonitorSession session(clock, std::make_unique<TtyLink>(), place, options);
    HeadlessFace::Output output;
    output.terminal = ::isatty(STDOUT_FILENO) == 1;
    // A journal or a file gets a line a minute, not 86,400 a day; a person watching, every
    // second.
    output.statusEvery = line.statusEvery.value_or(output.terminal ? 1 : 60);
    output.events = line.events;
    HeadlessFace face(session, output);
    QString webFailure;
    const std::unique_ptr<WebServer> web = ServeSession(session, line.web, webFailure);
    if (!SayPage(web.get(), webFailure)) return kUsageExit;
    QObject::connect(&face, &HeadlessFace::finished, &app,
                     [](int code) { QCoreApplication::exit(code); });

    QObject::connect(&stopSignals, &StopSignals::arrived, &face, [&face](int signal) {
        if (signal != SIGHUP) {
            face.RequestStop();
            return;
        }
        // A hangup here is a log rotation's habit or a closed terminal; neither should
        // end a service.
        std::fputs(
            "veltora: SIGHUP ignored; the log is opened for each report, so a rotated "
            "log needs no signal\n",
            stderr);
        std::fflush(stderr);
    });

    face.Start();
    return QCoreApplication::exec();
}

}  // namespace veltora
