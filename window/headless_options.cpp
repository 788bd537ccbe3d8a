/*
 * Decides whether the program runs without a window and turns its command line into
 * HeadlessOptions. WantsHeadless merely scans the strings, while HeadlessFromCommandLine does the
 * full parse and returns only for an acceptable line, because each rejection ends the process
 * through Usage.
 */
#include "window/headless_options.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

namespace veltora {
namespace {

// Callers rely on this not returning: the code after each check has no else branch, and taking the
// first positional argument would be invalid on an empty list.
[[noreturn]] void Usage(const QString& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --headless --help'.\n",
                 qPrintable(QCoreApplication::applicationName()), qPrintable(message),
                 qPrintable(QCoreApplication::applicationName()));
    std::exit(kUsageExit);
}

}  // namespace

// Starts at 1 to skip the program name and matches whole arguments only. "veltora -- --headless"
// gives false, since everything after "--" is positional.
bool WantsHeadless(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--")) return false;
        if (arguments[i] == QLatin1String("--headless")) return true;
    }
    return false;
}

HeadlessOptions HeadlessFromCommandLine(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Monitors a radio tag reader on a serial port without a window: the same counts, "
        "tags and log as the window, a status line once a second when something changed, "
        "and optionally every report published to an MQTT broker. SIGINT or SIGTERM ends "
        "it after the current tick."));
    parser.addHelpOption();
    parser.addVersionOption();
    // WantsHeadless looks for this option on its own, but it must be declared here too or parse()
    // would reject it as unknown.
    parser.addOption({QStringLiteral("headless"), QStringLiteral("Runs without a window.")});
    parser.addOption(
        {QStringLiteral("log"), QStringLiteral("Appends every accepted report to the log, where the "
                                               "window logs.")});
    parser.addOption({QStringLiteral("log-file"),
                      QStringLiteral("Logs to PATH instead (and switches logging on)."),
                      QStringLiteral("PATH")});
    AddMqttOptions(parser);
    AddCaptureOptions(parser);
    parser.addPositionalArgument(
        QStringLiteral("PORT"),
        QStringLiteral("The reader's port: a port number (1 is /dev/ttyS0) or a device such "
                       "as /dev/ttyUSB0. A port that cannot be opened is tried again every "
                       "second."));
    // parse() is used instead of process(), which would exit with status 1 on an error. Help and
    // version therefore have to be handled by hand, and before the PORT check, so that "--headless
    // --help" works without a port.
    if (!parser.parse(arguments)) Usage(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version"))) parser.showVersion();

    HeadlessOptions options;
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) Usage(QStringLiteral("--headless needs the PORT to read"));
    if (positional.size() > 1) Usage(QStringLiteral("only one PORT may be given"));
    options.port = positional.front();
    options.logFile = parser.value(QStringLiteral("log-file"));
    // An empty value alone could also mean the option was not given; isSet tells the two apart, so
    // "--log-file=" is refused instead of falling back to the default place.
    if (parser.isSet(QStringLiteral("log-file")) && options.logFile.isEmpty()) {
        Usage(QStringLiteral("--log-file needs a path"));
    }
    options.log = parser.isSet(QStringLiteral("log")) || !options.logFile.isEmpty();
    // The helpers report a bad value through their text argument, so it has to be checked before
    // the options are used.
    QString error;
    options.mqtt = ReadMqttOptions(parser, error);
    if (!error.isEmpty()) Usage(error);
    QString badCapture;
    options.capture = ReadCaptureOptions(parser, badCapture);
    if (!badCapture.isEmpty()) Usage(badCapture);
    return options;
}

}  // namespace veltora
