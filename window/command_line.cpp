/*
 * Turns the program's arguments into options to run with, or into a text and exit status to end
 * with. AddOptions declares the options, ParseCommandLine parses the arguments and checks the
 * values, and ReadOptions then collects them into a CommandLine. ReadOptions drops the error texts
 * of the MQTT and capture readers, so it relies on ParseCommandLine having found them empty.
 */
#include "window/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

namespace veltora {
namespace {

// The options QGuiApplication and QApplication take out of the command line themselves.
struct QtOption {
    // Without its dash, as QCommandLineOption wants it.
    const char* name;
    const char* value;  // nullptr: a switch
    const char* description;
};
constexpr QtOption kQtOptions[] = {
    {"platform", "name", "The window system plugin to use (xcb, wayland, offscreen, ...)."},
    {"platformpluginpath", "path", "A folder to search for window system plugins."},
    {"platformtheme", "theme", "The platform theme to use."},
    {"plugin", "plugin", "An input plugin to load."},
    {"qwindowgeometry", "geometry", "The main window's geometry (WxH+X+Y)."},
    {"qwindowicon", "icon", "The main window's icon."},
    {"qwindowtitle", "title", "The main window's title."},
    {"reverse", nullptr, "Lays the window out right to left."},
    {"session", "session", "The session to restore."},
    {"display", "display", "The X display to use (xcb)."},
    {"geometry", "geometry", "The main window's geometry (xcb)."},
    {"name", "name", "The application name (xcb)."},
    {"title", "title", "The main window's title (xcb)."},
    {"visual", "visual", "The X visual to use (xcb)."},
    {"style", "style", "The widget style (Fusion, Windows, ...)."},
    {"stylesheet", "file", "A style sheet for the window."},
    {"widgetcount", nullptr, "Prints the number of widgets left at exit."},
    {"nograb", nullptr, "Never grabs the mouse or keyboard (xcb)."},
    {"dograb", nullptr, "Grabs the mouse and keyboard even under a debugger (xcb)."},
};

const QString kLogFileOption = QStringLiteral("log-file");

// An application name that is already set wins. Otherwise the file name of the first argument is
// used, so /usr/bin/monitor gives "monitor"; an empty list falls back to a fixed name.
QString ProgramName(const QStringList& arguments) {
    const QString name = QCoreApplication::applicationName();
    if (!name.isEmpty()) return name;
    return arguments.isEmpty() ? QStringLiteral("veltora") : QFileInfo(arguments.front()).fileName();
}

// QCommandLineParser's help text names the program from the running application, which
// does not exist yet here; the usage line is rewritten with the program's name.
QString HelpText(const QCommandLineParser& parser, const QString& program) {
    QString text = parser.helpText();
    const qsizetype options = text.indexOf(QLatin1String(" [options]"));
    const QString usage = QStringLiteral("Usage: ");
    // Replaces what stands between "Usage: " and " [options]". In "Usage: old [options]" the
    // second part begins at 10 and the first is 7 long, so 3 characters are replaced. Help text of
    // another shape is returned unchanged.
    if (text.startsWith(usage) && options > 0) {
        text.replace(usage.size(), options - usage.size(), program);
    }
    return text;
}

}  // namespace

void AddOptions(QCommandLineParser& parser, bool allOptions) {
    // Qt's own options are single-dash words (-platform xcb), not bundled letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral(
        "Shows the reports of a radio tag reader on a serial port: packet counts, the tags "
        "heard in the last three seconds and their signal strengths."));
    // Help and version are declared as plain options, on which parse() takes no action;
    // ParseCommandLine looks for them with isSet and makes the text itself.
    parser.addOption(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Shows this help and ends.")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("help-all"),
        QStringLiteral("Shows this help with the window system's options and ends.")));
    parser.addOption(QCommandLineOption({QStringLiteral("v"), QStringLiteral("version")},
                                        QStringLiteral("Shows the version and ends.")));
    parser.addOption(QCommandLineOption(
        kLogFileOption,
        QStringLiteral("Log to PATH (any regular file, or a link to one) instead of veltora.log "
                       "beside the program or in $XDG_STATE_HOME/veltora."),
        QStringLiteral("PATH")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("headless"),
        QStringLiteral("Runs without a window; veltora --headless --help lists its options.")));
    AddMqttOptions(parser);
    AddCaptureOptions(parser);
    // This only describes PORT for the help text. The parser accepts any number of positional
    // arguments, so ParseCommandLine counts them.
    parser.addPositionalArgument(
        QStringLiteral("PORT"),
        QStringLiteral("Put PORT in the port box: a port number (1 is /dev/ttyS0) or a device "
                       "such as /dev/ttyUSB0. The port opens when you click Open."),
        QStringLiteral("[PORT]"));
    for (const QtOption& qt : kQtOptions) {
        QCommandLineOption option(QString::fromLatin1(qt.name),
                                  QString::fromLatin1(qt.description));
        // The value name makes the parser take the next argument as the option's value. Without it
        // the xcb of "-platform xcb" would be counted as the PORT.
        if (qt.value != nullptr) option.setValueName(QString::fromLatin1(qt.value));
        // A hidden option is still parsed; it is only left out of the help text.
        if (!allOptions) option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}

CommandLine ReadOptions(const QCommandLineParser& parser) {
    CommandLine line;
    const QStringList positional = parser.positionalArguments();
    if (!positional.isEmpty()) line.port = positional.front();
    // Empty when the option is absent, since it has no default value.
    line.logFile = parser.value(kLogFileOption);
    QString ignored;  // ParseCommandLine has checked the MQTT options
    line.mqtt = ReadMqttOptions(parser, ignored);
    QString badCapture;  // ParseCommandLine has refused a bad one
    line.capture = ReadCaptureOptions(parser, badCapture);
    return line;
}

ParsedCommandLine ParseCommandLine(const QStringList& arguments) {
    ParsedCommandLine parsed;
    const QString program = ProgramName(arguments);
    QCommandLineParser parser;
    AddOptions(parser);
    // Fills in `exit` with status 2 and the text for standard error, then returns a copy of
    // `parsed`, so each check below can end the function in one statement.
    const auto bad = [&](const QString& reason) {
        parsed.exit = CommandLineExit{
            2, QString(),
            QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(program, reason)};
        return parsed;
    };
    // parse() only reports failure, where process() would print the message and end the program
    // itself.
    if (!parser.parse(arguments)) return bad(parser.errorText());
    if (parser.positionalArguments().size() > 1) return bad(QStringLiteral("only one PORT may be given"));
    // An empty value, as in "--log-file=", would read the same as no option in ReadOptions, so it
    // is refused here while isSet can still tell them apart.
    if (parser.isSet(kLogFileOption) && parser.value(kLogFileOption).isEmpty()) {
        return bad(QStringLiteral("--log-file needs a file name"));
    }
    QString mqttError;
    // Called for its error text alone; the settings it returns are dropped and ReadOptions reads
    // them again. The capture options below are handled the same way.
    ReadMqttOptions(parser, mqttError);
    if (!mqttError.isEmpty()) return bad(mqttError);
    QString badCapture;
    ReadCaptureOptions(parser, badCapture);
    if (!badCapture.isEmpty()) return bad(badCapture);

    // Reached only when every check above has passed, so "--help" with two PORTs ends with status
    // 2. When several of these options are given, --help-all goes before --help and --help before
    // --version.
    if (parser.isSet(QStringLiteral("help-all"))) {
        // The first parser was given the window system's options as hidden, so a second one is set
        // up with them visible. It parses nothing and only supplies the help text.
        QCommandLineParser all;
        AddOptions(all, true);
        parsed.exit = CommandLineExit{0, HelpText(all, program), QString()};
    } else if (parser.isSet(QStringLiteral("help"))) {
        parsed.exit = CommandLineExit{0, HelpText(parser, program), QString()};
    } else if (parser.isSet(QStringLiteral("version"))) {
        parsed.exit = CommandLineExit{
            0, QStringLiteral("%1 %2\n").arg(program, QCoreApplication::applicationVersion()),
            QString()};
    } else {
        // `exit` stays empty on this path alone, which tells the caller to go on with `line`; on
        // the others `line` keeps its defaults.
        parsed.line = ReadOptions(parser);
    }
    return parsed;
}

}  // namespace veltora
