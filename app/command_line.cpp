/*
 * Turns an argument list into either filled-in options or an exit status with its text. A single
 * QCommandLineParser gets the options for the chosen face, parses, and then the values are checked
 * in a fixed order, where the first complaint ends the work. Help and version get their turn only
 * after these checks, and the session options are filled in last. Both faces register the same
 * option names, so an option that belongs to the other face is recognised and can be refused with
 * a reason instead of being called unknown.
 */
#include "app/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

#include "app/capture_options.h"
#include "app/history_options.h"
#include "app/names_option.h"
#include "mqtt/mqtt_settings.h"
#include "serial/baud_rate.h"

namespace veltora {
namespace {

// The options QGuiApplication and QApplication take out of the command line themselves.
struct QtOption {
    const char* name;
    const char* value;  // nullptr: a switch
    const char* description;
};
// Used twice: AddOptions registers each entry so that the parser accepts it, and ParseCommandLine
// goes through the table again to refuse these options without a window. A new entry therefore
// takes part in both.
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
const QString kLogOption = QStringLiteral("log");
const QString kHeadlessOption = QStringLiteral("headless");
const QString kBaudOption = QStringLiteral("baud");
const QString kStatusEveryOption = QStringLiteral("status-every");
const QString kEventsOption = QStringLiteral("events");
// A day: a longer pace would leave a journal without a line for days.
constexpr int kMostStatusSeconds = 86400;

const QString kSiteOption = QStringLiteral("site");
const QString kSiteTopicOption = QStringLiteral("site-topic");
const QString kSitePrefixOption = QStringLiteral("site-prefix");
const QString kWhereWindowOption = QStringLiteral("where-window");
const QString kWhereHoldOption = QStringLiteral("where-hold");
const QString kAwayAfterOption = QStringLiteral("away-after");
const QString kHaDiscoveryOption = QStringLiteral("ha-discovery");
const QString kHaPrefixOption = QStringLiteral("ha-prefix");

// The defaults and ranges named in these texts are only words. A missing option leaves the field
// as SiteOptions initialises it, and the limits are enforced in ReadSiteOptions, so a change there
// has to be repeated here.
void AddSiteOptions(QCommandLineParser& parser) {
    parser.addOption({kSiteOption,
                      QStringLiteral("Runs the site face instead of a monitor: listens to the "
                                     "monitors on the MQTT broker at URL (as --mqtt's) and "
                                     "shows where each tag is. No PORT and no --mqtt then."),
                      QStringLiteral("URL")});
    parser.addOption({kSiteTopicOption,
                      QStringLiteral("The monitors publish below TOPIC (default veltora)."),
                      QStringLiteral("TOPIC")});
    parser.addOption({kSitePrefixOption,
                      QStringLiteral("The site publishes PREFIX/tag/<id> and PREFIX/move "
                                     "(default veltora-site)."),
                      QStringLiteral("PREFIX")});
    parser.addOption({kWhereWindowOption,
                      QStringLiteral("Counts each reader's reports of a tag over the last "
                                     "SECONDS (1 to 3600, default 10)."),
                      QStringLiteral("SECONDS")});
    parser.addOption({kWhereHoldOption,
                      QStringLiteral("Moves a tag once another reader has been ahead for "
                                     "SECONDS (0 to 3600, default 10)."),
                      QStringLiteral("SECONDS")});
    // --away-after is the history's option too (app/history_options): for the site it
    // says when a tag no reader hears is gone.
    parser.addOption({kHaDiscoveryOption,
                      QStringLiteral("Publishes Home Assistant MQTT discovery for the readers "
                                     "and the named tags.")});
    parser.addOption({kHaPrefixOption,
                      QStringLiteral("Home Assistant's discovery prefix (default "
                                     "homeassistant)."),
                      QStringLiteral("PREFIX")});
}

// The site's options, or nothing with an empty `error` without --site.
std::optional<SiteOptions> ReadSiteOptions(const QCommandLineParser& parser, QString& error) {
    // The caller tells "no site wanted" from "bad site options" by this string alone, as both
    // return nothing. A text left over from earlier would turn a plain run without --site into a
    // usage error.
    error.clear();
    if (!parser.isSet(kSiteOption)) {
        // These options have no effect without --site, so giving one alone is refused.
        // --away-after is left out of the list because the history uses it as well.
        for (const QString& name : {kSiteTopicOption, kSitePrefixOption, kWhereWindowOption,
                                    kWhereHoldOption, kHaDiscoveryOption, kHaPrefixOption}) {
            if (parser.isSet(name)) {
                error = QStringLiteral("--%1 needs --site URL").arg(name);
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
    // Has to be refused here: with a site, ParseCommandLine skips ReadMqttOptions, so nothing
    // later would notice --mqtt.
    if (parser.isSet(QStringLiteral("mqtt"))) {
        error = QStringLiteral("--site listens to the monitors; --mqtt is for a monitor");
        return std::nullopt;
    }
    SiteOptions site;
    std::optional<MqttSettings> broker = ReadBrokerOptions(parser, kSiteOption, error);
    // Counts as a failure only because `error` is set. With an empty `error` the caller would go
    // on as if --site had not been given.
    if (!broker) return std::nullopt;
    site.broker = std::move(*broker);
    // Returns true for an option that was not given, which keeps the default. The value is stored
    // before it is checked; a failed check makes the caller of this lambda drop the whole `site`,
    // so the stored value goes with it.
    const auto topic = [&](const QString& name, QString& into) {
        if (!parser.isSet(name)) return true;
        into = parser.value(name);
        const QString problem = TopicPrefixProblem(into);
        if (!problem.isEmpty()) error = QStringLiteral("--%1: %2").arg(name, problem);
        return problem.isEmpty();
    };
    // The || chain stops at the first option that fails, so `error` keeps that complaint and no
    // later one overwrites it.
    if (!topic(kSiteTopicOption, site.siteTopic) || !topic(kSitePrefixOption, site.sitePrefix) ||
        !topic(kHaPrefixOption, site.haPrefix))
        return std::nullopt;
    // Both limits are inclusive, and a text that is not entirely a whole number, such as "10s" or
    // "1.5", fails the conversion. With the limits used below, 0 is refused for --where-window
    // (least 1) but accepted for --where-hold (least 0).
    const auto seconds = [&](const QString& name, int least, int most, int& into) {
        if (!parser.isSet(name)) return true;
        bool number = false;
        const int value = parser.value(name).toInt(&number);
        if (!number || value < least || value > most) {
            // The user's text goes in last. Each arg() call fills the lowest-numbered place marker
            // left in the string, so a typed "%2" inserted earlier would itself be taken for a
            // marker by the next call.
            error = QStringLiteral("--%1 needs a whole number of seconds from %2 to %3, not \"%4\"")
                        .arg(name)
                        .arg(least)
                        .arg(most)
                        .arg(parser.value(name));
            return false;
        }
        into = value;
        return true;
    };
    if (!seconds(kWhereWindowOption, 1, 3600, site.where.windowSeconds) ||
        !seconds(kWhereHoldOption, 0, 3600, site.where.holdSeconds) ||
        !seconds(kAwayAfterOption, 1, 86400, site.where.awayAfterSeconds))
        return std::nullopt;
    site.haDiscovery = parser.isSet(kHaDiscoveryOption);
    return site;
}

QString ProgramName(const QStringList& arguments, Face face) {
    if (face == Face::Headless) return QString::fromLatin1(kHeadlessProgram);
    // This can be empty before an application object exists. The name then comes from the last
    // part of the program's path, so /usr/bin/veltora gives veltora, and an empty argument list
    // falls back to a fixed name.
    const QString name = QCoreApplication::applicationName();
    if (!name.isEmpty()) return name;
    return arguments.isEmpty() ? QStringLiteral("veltora")
                               : QFileInfo(arguments.front()).fileName();
}

// QCommandLineParser's help text names the program from the running application, which
// does not exist yet here; the usage line is rewritten with the program's name.
QString HelpText(const QCommandLineParser& parser, const QString& program) {
    QString text = parser.helpText();
    const qsizetype options = text.indexOf(QLatin1String(" [options]"));
    const QString usage = QStringLiteral("Usage: ");
    // Replaces just what stands between "Usage: " and " [options]". In "Usage: ./v [options]" the
    // prefix is 7 characters long and " [options]" begins at 10, so 3 characters from position 7
    // give way to the program's name. Text of another shape is returned unchanged.
    if (text.startsWith(usage) && options > 0) {
        text.replace(usage.size(), options - usage.size(), program);
    }
    return text;
}

// Sets up every option the program knows on `parser`: its own, --help, --help-all and
// --version, and the window system's (-platform, -style, ...). The window system's are
// listed only when `allOptions` is true (the window's --help-all text), never in the
// headless face's help.
void AddOptions(QCommandLineParser& parser, Face face, bool allOptions) {
    // Qt's own options are single-dash words (-platform xcb), not bundled letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        face == Face::Window
            ? QStringLiteral(
                  "Shows the reports of a radio tag reader on a serial port: packet counts, "
                  "the tags heard in the last three seconds and their signal strengths.")
            : QStringLiteral(
                  "Monitors a radio tag reader on a serial port without a window: the same "
                  "counts, tags and log as the window, a status line when something changed "
                  "(at most once a minute to a file or pipe, see --status-every), and optionally "
                  "every report published to an MQTT "
                  "broker. SIGINT or SIGTERM ends it after the current tick; SIGHUP is "
                  "ignored, as the log is opened for each report."));
    // Help and version are ordinary options here: parse() merely records them, and
    // ParseCommandLine acts on them once its own checks have passed.
    parser.addOption(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Shows this help and ends.")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("help-all"),
        face == Face::Window
            ? QStringLiteral("Shows this help with the window system's options and ends.")
            : QStringLiteral("Shows this help and ends.")));
    parser.addOption(QCommandLineOption({QStringLiteral("v"), QStringLiteral("version")},
                                        QStringLiteral("Shows the version and ends.")));
    QCommandLineOption headless(
        kHeadlessOption, QStringLiteral("Runs without a window, as veltora-headless (whose "
                                        "--help lists its options) with the other options."));
    // Taken by veltora-headless too, so that either program runs either command line.
    if (face == Face::Headless) headless.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(headless);
    parser.addOption(QCommandLineOption(
        kLogOption, QStringLiteral("Appends every accepted report to the log from the start "
                                   "(the window's \"Log Data\" box starts checked).")));
    parser.addOption(QCommandLineOption(
        kLogFileOption,
        QStringLiteral("Logs to PATH (any regular file, or a link to one) instead of veltora.log "
                       "beside the program or in $XDG_STATE_HOME/veltora, and switches "
                       "logging on."),
        QStringLiteral("PATH")));
    // The default appears in the text only. The parser is given no default value, so
    // ParseCommandLine starts from kDefaultBaud itself when the option is missing.
    parser.addOption(QCommandLineOption(
        kBaudOption,
        QStringLiteral("Reads the reader's line at N baud (8N1, default %1): a standard rate "
                       "from 50 to 4000000, such as 9600 or 115200.")
            .arg(kDefaultBaud),
        QStringLiteral("N")));
    QCommandLineOption statusEvery(
        kStatusEveryOption,
        QStringLiteral("Prints the status line at most every SECONDS (1 to 86400; default 60 "
                       "when standard output is not a terminal, 1 when it is), and at once "
                       "when the link or the broker goes or comes back."),
        QStringLiteral("SECONDS"));
    // Taken by the window too, so that it can say the option is not its own.
    if (face == Face::Window) statusEvery.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(statusEvery);
    QCommandLineOption events(
        kEventsOption,
        QStringLiteral("Prints a line for each tag that arrives, departs or goes missing."));
    if (face == Face::Window) events.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(events);
    // The parser refuses a name that is already registered, so an option shared by two features,
    // as --away-after is, must be added by just one of these functions.
    AddMqttOptions(parser);
    AddSiteOptions(parser);
    AddCaptureOptions(parser);
    AddNamesOption(parser);
    AddWebOptions(parser);
    AddHistoryOptions(parser);
    // addPositionalArgument only feeds the help text. It neither demands a PORT nor limits their
    // number; ParseCommandLine checks both. The brackets in the window's "[PORT]" show that it may
    // be left out there.
    if (face == Face::Window) {
        parser.addPositionalArgument(
            QStringLiteral("PORT"),
            QStringLiteral("Put PORT in the port box: a port number (1 is /dev/ttyS0) or a device "
                           "such as /dev/ttyUSB0. The port opens when you click Open."),
            QStringLiteral("[PORT]"));
    } else {
        parser.addPositionalArgument(
            QStringLiteral("PORT"),
            QStringLiteral("The reader's port: a port number (1 is /dev/ttyS0) or a device such "
                           "as /dev/ttyUSB0. A port that cannot be opened is tried again every "
                           "second."));
    }
    // Registered for the headless face too, so that ParseCommandLine can say why -platform is
    // refused there; unregistered, it would fail in parse() as an unknown option.
    for (const QtOption& qt : kQtOptions) {
        QCommandLineOption option(QString::fromLatin1(qt.name),
                                  QString::fromLatin1(qt.description));
        // The value name is what makes the parser take a value. Without it, "-platform xcb" would
        // be read as a switch, and xcb would be left over as a positional argument and counted as
        // the PORT.
        if (qt.value != nullptr) option.setValueName(QString::fromLatin1(qt.value));
        // Hiding affects the help text alone; a hidden option is still parsed.
        if (!allOptions || face == Face::Headless)
            option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}

}  // namespace

// Scans the raw words because the face must be known before a parser can be set up for it. The
// scan begins at 1 to pass over the program name.
Face FaceOf(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        // After "--" the parser takes every word as positional, so in "veltora -- --headless" the
        // last word is a PORT and the window face is chosen.
        if (arguments[i] == QLatin1String("--")) break;
        if (arguments[i] == QLatin1String("--headless")) return Face::Headless;
    }
    return Face::Window;
}

ParsedCommandLine ParseCommandLine(const QStringList& arguments) {
    return ParseCommandLine(arguments, FaceOf(arguments));
}

ParsedCommandLine ParseCommandLine(const QStringList& arguments, Face face) {
    ParsedCommandLine parsed;
    const QString program = ProgramName(arguments, face);
    parsed.line.face = face;
    QCommandLineParser parser;
    AddOptions(parser, face, false);
    // Returns a copy of `parsed` with `exit` set, so each check can end the function with "return
    // bad(...)". The session options are filled in only after the last check, so a refused command
    // line carries nothing but the face in `line`.
    const auto bad = [&](QString reason) {
        // Every complaint is a sentence, whoever wrote it (Qt's end in a full stop already).
        if (!reason.endsWith(QLatin1Char('.'))) reason += QLatin1Char('.');
        // Both values go in with one arg() call, which replaces all markers in a single pass. A
        // "%1" that the user typed and the reason quotes therefore stays as it is.
        parsed.exit = CommandLineExit{
            kUsageExit, QString(),
            QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(program, reason)};
        return parsed;
    };
    // parse() reports failure through its result, whereas process() would print the message and
    // end the program. It must come before the isSet() and value() calls below, which read what it
    // recorded.
    if (!parser.parse(arguments)) return bad(parser.errorText());
    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1) return bad(QStringLiteral("only one PORT may be given"));
    // An empty logFile means "not given" further down, so without this check "--log-file=" would
    // be ignored without a word.
    if (parser.isSet(kLogFileOption) && parser.value(kLogFileOption).isEmpty()) {
        return bad(QStringLiteral("--log-file needs a file name"));
    }
    if (face == Face::Headless) {
        // Goes by the table's order, not the command line's: "-style Fusion -platform xcb" is
        // answered with a complaint about -platform.
        for (const QtOption& qt : kQtOptions) {
            if (parser.isSet(QString::fromLatin1(qt.name))) {
                return bad(QStringLiteral("-%1 is an option of the window; %2 has none")
                               .arg(QString::fromLatin1(qt.name), program));
            }
        }
    }
    std::int64_t baud = kDefaultBaud;
    if (parser.isSet(kBaudOption)) {
        const QString text = parser.value(kBaudOption);
        bool number = false;
        baud = text.toLongLong(&number);
        // The conversion is tested first, since a failed one leaves 0 in `baud`. A text such as
        // "9600x" stops there; a number such as 9601 passes it and is refused by BaudConstant.
        if (!number || !BaudConstant(baud)) {
            return bad(QStringLiteral("--baud %1 is not a standard rate; the rates are %2")
                           .arg(text, QString::fromStdString(StandardBauds())));
        }
    }
    std::optional<int> statusEvery;
    if (parser.isSet(kStatusEveryOption)) {
        // Comes before the value is looked at, so the window face gives this reason even for a
        // value that would be out of range.
        if (face == Face::Window) {
            return bad(
                QStringLiteral("--status-every is an option of veltora --headless; the "
                               "window has no status line"));
        }
        const QString text = parser.value(kStatusEveryOption);
        bool number = false;
        const int seconds = text.toInt(&number);
        if (!number || seconds < 1 || seconds > kMostStatusSeconds) {
            return bad(QStringLiteral("--status-every needs a whole number of seconds from 1 to "
                                      "%1, not \"%2\"")
                           .arg(kMostStatusSeconds)
                           .arg(text));
        }
        statusEvery = seconds;
    }
    QString siteError;
    std::optional<SiteOptions> site = ReadSiteOptions(parser, siteError);
    // Must be tested before `site` is used: a bad site option and a missing --site both leave it
    // empty, and going on after an error would treat the run as a monitor's.
    if (!siteError.isEmpty()) return bad(siteError);
    if (site && !positional.isEmpty()) {
        return bad(QStringLiteral("--site reads no port; a PORT is for a monitor"));
    }
    if (face == Face::Window && parser.isSet(kEventsOption)) {
        return bad(
            QStringLiteral("--events is an option of veltora --headless; the window "
                           "shows no event lines"));
    }
    QString mqttError;
    // With a site the broker's settings are already in site.broker, so this reader is skipped and
    // mqttError stays empty.
    std::optional<MqttSettings> mqtt = site ? std::nullopt : ReadMqttOptions(parser, mqttError);
    if (!mqttError.isEmpty()) return bad(mqttError);
    // ReadCaptureOptions returns plain defaults both when nothing was asked for and when a value
    // was bad, so the string is the only sign of failure. The names, web and history readers below
    // are judged by their strings in the same way.
    QString badCapture;
    const CaptureOptions capture = ReadCaptureOptions(parser, badCapture);
    if (!badCapture.isEmpty()) return bad(badCapture);
    QString badNames;
    NamesOptions names = ReadNamesOption(parser, badNames);
    if (!badNames.isEmpty()) return bad(badNames);
    QString webError;
    std::optional<WebSettings> web = ReadWebOptions(parser, webError);
    if (!webError.isEmpty()) return bad(webError);
    QString badHistory;
    HistoryOptions history = ReadHistoryOptions(parser, badHistory);
    if (!badHistory.isEmpty()) return bad(badHistory);
    const bool help =
        parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"));
    const bool version = parser.isSet(QStringLiteral("version"));
    // Only a headless monitor needs a PORT: the window can start without one, a site reads none,
    // and help and version must work alone, as in "veltora-headless --help".
    if (face == Face::Headless && positional.isEmpty() && !site && !help && !version) {
        return bad(QStringLiteral("no PORT given: the reader's port is needed"));
    }

    // Tested before `help`, which is true for --help-all as well. A second parser is needed
    // because the first one had the window system's options hidden when they were added; this one
    // is never asked to parse, only for its help text.
    if (parser.isSet(QStringLiteral("help-all"))) {
        QCommandLineParser all;
        AddOptions(all, face, true);
        parsed.exit = CommandLineExit{0, HelpText(all, program), QString()};
    } else if (help) {
        parsed.exit = CommandLineExit{0, HelpText(parser, program), QString()};
    } else if (version) {
        // Reached only when no help option was given, so --help together with --version prints the
        // help.
        parsed.exit = CommandLineExit{
            0, QStringLiteral("%1 %2\n").arg(program, QCoreApplication::applicationVersion()),
            QString()};
    } else {
        SessionOptions& options = parsed.line.session;
        if (!positional.isEmpty()) options.port = positional.front();
        options.baud = baud;
        options.logFile = parser.value(kLogFileOption);
        // Relies on logFile having been set just above. --log-file alone is enough to switch
        // logging on, and --log alone does so with an empty logFile.
        options.log = parser.isSet(kLogOption) || !options.logFile.isEmpty();
        options.mqtt = std::move(mqtt);
        options.capture = capture;
        options.names = std::move(names);
        options.history = std::move(history);
        parsed.line.events = parser.isSet(kEventsOption);
        parsed.line.platformGiven = parser.isSet(QStringLiteral("platform"));
        parsed.line.statusEvery = statusEvery;
        parsed.line.web = std::move(web);
        // The names and the history are taken from `options`, because the local variables they
        // came from have been moved from by now. This block must therefore stay after those
        // assignments and before `site` is moved out.
        if (site) {
            site->namesFile = options.names.file;
            site->namesRequired = options.names.required;
            const HistoryOptions& h = options.history;
            // The values are matched by position, not by name. The two day counts stand side by
            // side, so exchanging them would be easy to miss.
            site->history = {h.on, h.file, h.keepMinutesDays, h.keepVisitsDays, h.maxBytes};
        }
        parsed.line.site = std::move(site);
    }
    return parsed;
}

}  // namespace veltora
