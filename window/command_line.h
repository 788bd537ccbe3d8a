#pragma once
// The program's command line: veltora [options] [PORT]
//
// Every option is set up in AddOptions and read back in ReadOptions; an outlet that needs
// an option of its own adds it to both and a field to CommandLine.

#include <QString>
#include <QStringList>

#include <optional>

#include "mqtt/mqtt_settings.h"
#include "window/capture_options.h"

class QCommandLineParser;

namespace veltora {

// What the command line asked for.
struct CommandLine {
    QString port;     // put in the port box; empty: the box keeps its "1"
    QString logFile;  // --log-file as given; empty: the log goes to its usual place
    std::optional<MqttSettings> mqtt;  // --mqtt URL and its companions; nothing without --mqtt
    CaptureOptions capture;  // --capture, --capture-max
};

// Sets up every option the program knows on `parser`: its own, --help, --help-all and
// --version, and the window system's (-platform, -style, ...), which are accepted here and
// left to the QApplication. The window system's options are listed only when `allOptions`
// is true (the --help-all text).
void AddOptions(QCommandLineParser& parser, bool allOptions = false);

// Reads the options AddOptions set up from a parser that has parsed the command line.
CommandLine ReadOptions(const QCommandLineParser& parser);

// How a command line ends when it does not start the monitor.
struct CommandLineExit {
    int status = 0;   // 0 after --help, --help-all or --version; 2 for a bad command line
    QString out;      // for standard output
    QString err;      // for standard error
};

// What parsing a command line gave: the options, or the text to print and the status to
// end the program with.
struct ParsedCommandLine {
    CommandLine line;
    std::optional<CommandLineExit> exit;
};

// Parses `arguments` (the program name first) without touching the window system: needs no
// application object, so it runs before the QApplication exists. A bad command line (an
// unknown option, a missing value, more than one PORT, a bad --mqtt URL or companion option)
// wins over --help and --version. --headless is listed in the help; the program runs that
// mode before it gets here (see window/headless_options.h).
ParsedCommandLine ParseCommandLine(const QStringList& arguments);

}  // namespace veltora
