/*
 * Turns the history's and the visits' command line options into a HistoryOptions.
 * AddHistoryOptions declares them on the parser, the command line is then parsed by the caller,
 * and ReadHistoryOptions asks the same parser for the values; the two meet through the shared
 * option names. Reading starts from the defaults and overwrites what was given, so an absent
 * option keeps its default. The first bad value ends the reading with a message and drops what was
 * read before it.
 */
#include "app/history_options.h"

#include <sys/stat.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFile>

#include "capture/byte_size.h"

namespace veltora {
namespace {

// Names without the dashes, as QCommandLineParser wants them. It warns about a name that was never
// declared and answers as if the option were not given, so adding and reading must use the same
// constant.
const QString kHistory = QStringLiteral("history");
const QString kNoHistory = QStringLiteral("no-history");
const QString kReader = QStringLiteral("reader");
const QString kAwayAfter = QStringLiteral("away-after");
const QString kMissingAfter = QStringLiteral("missing-after");
const QString kKeepMinutes = QStringLiteral("keep-minutes-days");
const QString kKeepVisits = QStringLiteral("keep-visits-days");
const QString kHistoryMax = QStringLiteral("history-max");

// A whole number from `lo` to `hi` for `option`, or an error.
bool ReadWhole(const QCommandLineParser& parser, const QString& option, std::int64_t lo,
               std::int64_t hi, const char* unit, std::int64_t& value, QString& error) {
    // An absent option is no error: `value` keeps the default it came with.
    if (!parser.isSet(option)) return true;
    const QString text = parser.value(option);
    bool number = false;
    // Text such as "10s", "1.5" or nothing at all, and a number too large for 64 bits, all clear
    // `number`, so no half-read or wrapped value gets through.
    const qlonglong v = text.toLongLong(&number);
    if (!number || v < lo || v > hi) {
        // The typed text goes in last, so a "%3" inside it is not taken for a place to fill.
        // --away-after 0 gives: --away-after needs a whole number of seconds from 1 to 86400, not
        // "0".
        error = QStringLiteral("--%1 needs a whole number of %2 from %3 to %4, not \"%5\"")
                    .arg(option, QString::fromLatin1(unit))
                    .arg(lo)
                    .arg(hi)
                    .arg(text);
        return false;
    }
    value = v;
    return true;
}

}  // namespace

// The defaults for seconds and days come from the constants, so the help follows them. The ranges
// are plain text here and must be changed together with the limits in ReadHistoryOptions.
void AddHistoryOptions(QCommandLineParser& parser) {
    parser.addOption(QCommandLineOption(
        kHistory,
        QStringLiteral("Keeps the history of who was heard (visits, strengths per minute, the "
                       "link's outages) in the SQLite file FILE instead of "
                       "$XDG_STATE_HOME/veltora/history.sqlite ($STATE_DIRECTORY/"
                       "history.sqlite under the service). Several monitors may share one, and a "
                       "site (--site) with them: it keeps each tag's places as site:<where>."),
        QStringLiteral("FILE")));
    // Without a value name this is a plain switch, so the argument after it is not taken as its
    // value.
    parser.addOption(QCommandLineOption(
        kNoHistory, QStringLiteral("Keeps no history (visits are still told).")));
    parser.addOption(QCommandLineOption(
        kReader,
        QStringLiteral("The reader's name in the history and in events (default <host name>/"
                       "<device>)."),
        QStringLiteral("NAME")));
    parser.addOption(QCommandLineOption(
        kAwayAfter,
        QStringLiteral("A tag departs when none of its reports came for SECONDS (1 to 86400; "
                       "default %1); with --site, a tag no reader heard for SECONDS is gone.")
            .arg(kDefaultAwayAfterSeconds),
        QStringLiteral("SECONDS")));
    parser.addOption(QCommandLineOption(
        kMissingAfter,
        QStringLiteral("A named tag not heard for SECONDS is missing (1 to 31536000; default "
                       "%1).")
            .arg(kDefaultMissingAfterSeconds),
        QStringLiteral("SECONDS")));
    parser.addOption(QCommandLineOption(
        kKeepMinutes,
        QStringLiteral("Keeps the strengths per minute for DAYS (1 to 36500; default %1).")
            .arg(kDefaultKeepMinutesDays),
        QStringLiteral("DAYS")));
    parser.addOption(QCommandLineOption(
        kKeepVisits,
        QStringLiteral("Keeps the visits and outages for DAYS (1 to 36500; default %1).")
            .arg(kDefaultKeepVisitsDays),
        QStringLiteral("DAYS")));
    parser.addOption(QCommandLineOption(
        kHistoryMax,
        QStringLiteral("Keeps the history under SIZE bytes in use, the oldest going first (K, "
                       "M, G: powers of 1024; default 1G)."),
        QStringLiteral("SIZE")));
}

// `error` is written on failure and left alone on success. As the defaults returned with a failure
// look like a usable result, the caller must pass an empty string and test it afterwards.
HistoryOptions ReadHistoryOptions(const QCommandLineParser& parser, QString& error) {
    HistoryOptions options;
    options.on = !parser.isSet(kNoHistory);
    if (parser.isSet(kHistory)) {
        // The other options may stand beside --no-history, since visits are still told then and
        // need the reader's name and the away time.
        if (!options.on) {
            error = QStringLiteral("--history and --no-history contradict each other");
            return {};
        }
        options.file = parser.value(kHistory);
        if (options.file.isEmpty()) {
            error = QStringLiteral("--history needs a file name");
            return {};
        }
        // Made if missing; but a folder, a FIFO or a device given by mistake is refused now,
        // never opened.
        struct stat st {};
        // stat follows links, so a link to a regular file passes. When stat fails, as for a file
        // not there yet, the name is accepted here and any trouble shows when the file is opened.
        if (::stat(QFile::encodeName(options.file).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
            // Both texts go in with one call, so a "%2" in the file's name stays as typed.
            error = QStringLiteral("--history %1: %2")
                        .arg(options.file,
                             S_ISDIR(st.st_mode)    ? QStringLiteral("is a folder, not a file")
                             : S_ISFIFO(st.st_mode) ? QStringLiteral("is a FIFO, not a file")
                                                    : QStringLiteral("is not a regular file"));
            return {};
        }
    }
    if (parser.isSet(kReader)) {
        options.reader = parser.value(kReader);
        // Trimmed for the test alone: a name of blanks is refused, but a good one keeps the blanks
        // around it.
        if (options.reader.trimmed().isEmpty()) {
            error = QStringLiteral("--reader needs a name");
            return {};
        }
    }
    // The chain stops at the first failure, so `error` names the first bad option in this order
    // and is not overwritten by a later one.
    if (!ReadWhole(parser, kAwayAfter, 1, 86400, "seconds", options.awayAfterSeconds, error) ||
        !ReadWhole(parser, kMissingAfter, 1, 31536000, "seconds", options.missingAfterSeconds,
                   error) ||
        !ReadWhole(parser, kKeepMinutes, 1, 36500, "days", options.keepMinutesDays, error) ||
        !ReadWhole(parser, kKeepVisits, 1, 36500, "days", options.keepVisitsDays, error)) {
        return {};
    }
    if (parser.isSet(kHistoryMax)) {
        const QString text = parser.value(kHistoryMax);
        const auto bytes = ParseByteSize(text.toStdString());
        if (!bytes) {
            error = QStringLiteral("--history-max needs a size such as 64M or 1G, not \"%1\"")
                        .arg(text);
            return {};
        }
        // Reached with a size that parsed; 64M is 64 * 1024 * 1024 = 67108864 bytes.
        options.maxBytes = *bytes;
    }
    return options;
}

}  // namespace veltora
