#include "window/command_line.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace veltora {

bool AsksForHelpOrVersion(const QStringList& arguments) {
    // Not --help-all: it lists the GUI's own options, which only a QApplication knows.
    static const QStringList answered{QStringLiteral("-h"), QStringLiteral("--help"),
                                      QStringLiteral("-v"), QStringLiteral("--version")};
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        // After "--" everything is a PORT, even "--help".
        if (arguments[i] == QLatin1String("--")) return false;
        if (answered.contains(arguments[i])) return true;
    }
    return false;
}

QString PortFromCommandLine(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Shows the reports of a radio tag reader on a serial port: packet counts, the tags "
        "heard in the last three seconds and their signal strengths."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("PORT"),
        QStringLiteral("Put PORT in the port box: a port number (1 is /dev/ttyS0) or a device "
                       "such as /dev/ttyUSB0. The port opens when you click Open."),
        QStringLiteral("[PORT]"));
    parser.process(arguments);
    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1) {
        std::fprintf(stderr, "%s: only one PORT may be given\n\n%s",
                     qPrintable(QCoreApplication::applicationName()),
                     qPrintable(parser.helpText()));
        std::exit(1);
    }
    return positional.isEmpty() ? QString() : positional.front();
}

}  // namespace veltora
