#pragma once
// The program's one command line, for both faces:
//   veltora [options] [PORT]              the window
//   veltora-headless [options] PORT       without a window (veltora --headless runs it)
//
// Every option means the same in both faces. An option one face cannot honour (the window
// system's -platform, -display, ... without a window) is a usage error there.

#include <QString>
#include <QStringList>
#include <optional>

#include "session/session_options.h"

namespace veltora {

// The exit status for a bad command line.
inline constexpr int kUsageExit = 2;

// The program of the face without a window, beside veltora.
inline constexpr char kHeadlessProgram[] = "veltora-headless";

enum class Face { Window, Headless };

// Window, unless "--headless" comes before any "--" in `arguments` (the program name first).
Face FaceOf(const QStringList& arguments);

// What the command line asked for.
struct CommandLine {
    Face face = Face::Window;
    SessionOptions session;  // the port (for the window: put in the port box), log, MQTT, capture
    bool platformGiven = false;  // the window's -platform NAME: Qt needs no display then
    // --status-every SECONDS (headless only): the plain status line's pace; nothing: the
    // face's own (60 s to a file or pipe, 1 s to a terminal).
    std::optional<int> statusEvery;
    bool events = false;  // --events (headless only): a line for each presence event
};

// How a command line ends when it does not start the monitor.
struct CommandLineExit {
    int status = 0;  // 0 after --help, --help-all or --version; kUsageExit for a bad command line
    QString out;     // for standard output
    QString err;     // for standard error
};

// What parsing a command line gave: the options, or the text to print and the status to
// end the program with.
struct ParsedCommandLine {
    CommandLine line;
    std::optional<CommandLineExit> exit;
};

// Parses `arguments` (the program name first) for `face`: the headless face's help and
// complaints name veltora-headless, which takes --headless too (and ignores it). Needs no
// application object and never touches the window system, so it runs before any exists; it never
// prints and never exits. The only file it reads is the one --mqtt-password-file names. A bad
// command line (an unknown option, a missing value, no PORT without a window, more than one PORT, a
// --baud that is no standard rate, a bad --mqtt URL or companion option, a window system option
// without a window) wins over --help and --version. The window system's options are accepted for
// the window and left to the QApplication; --help-all lists them.
ParsedCommandLine ParseCommandLine(const QStringList& arguments, Face face);
// The same for the face FaceOf(arguments) chooses (veltora's own command line).
ParsedCommandLine ParseCommandLine(const QStringList& arguments);

}  // namespace veltora
