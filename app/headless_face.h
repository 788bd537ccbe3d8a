#pragma once
// The monitor without a window, on a QCoreApplication: the session's receive tick, tag
// tick, log and reconnect, as in the window, with a status line when something changed
// (paced, and at once when the link or the broker changes state) and every failure on
// standard error.

#include <QObject>
#include <QString>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "app/command_line.h"
#include "session/monitor_session.h"

namespace veltora {

// The terminal's picture: the Data text, the Tags text cut to what fits (the last line
// kept for "+N more"), and the status line wrapped at blanks, in `width` x `height`
// characters. Texts use CR LF between lines, as the panes; lines longer than `width` are
// cut. With `nameOf`, the line of the Nth active tag (N from 0) that shows ends with two
// blanks and nameOf(N) when that is not empty; it is asked for shown lines only. Returns the
// lines without line ends.
std::vector<std::string> ScreenLines(
    const std::string& dataText, const std::string& tagsText, const std::string& statusLine,
    int width, int height,
    const std::function<std::string_view(std::size_t activeRow)>& nameOf = {});

// The face without a window: draws the session on standard output (a status line when
// something changed, paced by Output::statusEvery, or an 80x25 picture redrawn in place on a
// terminal) and says every failure on standard error.
class HeadlessFace final : public QObject {
    Q_OBJECT
public:
    struct Output {
        std::FILE* out = stdout;
        std::FILE* err = stderr;
        bool terminal = false;  // redraw a 80x25 picture in place instead of printing lines
        // Plain lines only: at most one every this many seconds, when something changed;
        // the link and the broker going or coming back print one at once. The picture on a
        // terminal is redrawn every second whatever this says.
        int statusEvery = 1;
        // --events: a line for each presence event (plain lines only; the picture on a
        // terminal has no room for them).
        bool events = false;
    };

    // Draws `session`, which must outlive the face.
    HeadlessFace(MonitorSession& session, Output output, QObject* parent = nullptr);

    // Switches logging on when the options ask for it, opens the port (a failure is printed
    // and the port tried again every second) and shows the first status.
    void Start();

    // Ends the monitoring after the running tick: prints a last status line, stops the
    // session (publishing "offline" when publishing, releasing the port), then emits
    // finished(0).
    void RequestStop();

    // "<time> packets=.. errors=.. data=.. tags=.. active=.. link=reading|gone
    // mqtt=up|down|off dropped=.. [capture=BYTES|waiting|stopped] [names=N]
    // [history-dropped=N] [history off: WHY | history: WHY (retrying)]" at the clock's now;
    // the capture's word only with --capture: its size, or waiting for the port, or stopped
    // by itself (why is on standard error); names= the tags the names file names, only when
    // it names any; the history's only when it dropped something or is not fine.
    std::string StatusLine() const;

signals:
    void finished(int exitCode);

private:
    void Say(const QString& message);
    std::string Figures() const;
    // The words that print a plain line at once when they change: the link's and the broker's.
    std::string StateWords() const;
    void OnSecond();
    void OnStateChange();
    void Show(bool force);
    // Says the history's problem on standard error when it differs from the last said.
    void CheckHistory();

    MonitorSession& m_session;
    Output m_output;
    std::string m_dataText;
    std::string m_lastShown;
    std::string m_lastStateShown;
    int m_secondsSinceLine = 0;  // second ticks since the last pace boundary
    std::string m_historySaid;   // the history's problem as last said
};

// The face without a window for `line` (veltora-headless): runs the session until SIGINT or
// SIGTERM, saying on standard error that a SIGHUP is ignored. Returns the exit status: 0
// after a signal, kUsageExit for a port that can never name a device or a bad log file, 1
// when the signals cannot be handled.
int RunHeadless(const CommandLine& line, int argc, char* argv[]);

class WebServer;
// Says on the console where the page is served (standard output), or why it cannot be
// (`failure`, on standard error). False when it cannot be: the start then fails.
bool SayPage(const WebServer* web, const QString& failure);

}  // namespace veltora
