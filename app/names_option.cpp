/*
 * Declares --names and reads it back as a NamesOptions, holding either the file the user gave,
 * checked at once, or the usual path for this environment, passed on unchecked. AddNamesOption
 * must have run before the command line is parsed.
 */
#include "app/names_option.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include "files/option_file.h"
#include "names/tag_names.h"

namespace veltora {
namespace {

const QString kNames = QStringLiteral("names");

}  // namespace

void AddNamesOption(QCommandLineParser& parser) {
    parser.addOption(QCommandLineOption(
        kNames,
        QStringLiteral("Names tags from FILE, one \"tag,name\" a line, # for comments (default "
                       "$XDG_CONFIG_HOME/veltora/tags.csv; /etc/veltora/tags.csv under the "
                       "service); read again when it changes."),
        QStringLiteral("FILE")));
}

NamesOptions ReadNamesOption(const QCommandLineParser& parser, QString& error) {
    NamesOptions options;
    if (!parser.isSet(kNames)) {
        // `required` keeps its default here, which lets the session tell the usual path from a
        // file the user asked for.
        options.file = QString::fromStdString(DefaultNamesPath(RealNamesPlaceSystem()));
        return options;
    }
    const QString file = parser.value(kNames);
    if (file.isEmpty()) {
        error = QStringLiteral("--names needs a file name");
        return {};
    }
    // An empty answer means the file will do; otherwise the answer is the message to show.
    if (const std::string bad = CheckOptionFile(file.toStdString()); !bad.empty()) {
        error = QString::fromStdString(bad);
        return {};
    }
    options.file = file;
    options.required = true;
    return options;
}

}  // namespace veltora
