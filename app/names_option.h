#pragma once
// --names FILE, shared by the window and the headless monitor: the tag names file, else the
// usual one (names/tag_names.h).

#include <QString>

#include "session/session_options.h"

class QCommandLineParser;

namespace veltora {

// Adds --names FILE to `parser`.
void AddNamesOption(QCommandLineParser& parser);

// Reads it back from a parser that has parsed the command line: the file named, which must
// be a regular file this process can read (files/option_file), else the usual place for
// this environment. On a bad value sets `error` to the reason and returns no names.
NamesOptions ReadNamesOption(const QCommandLineParser& parser, QString& error);

}  // namespace veltora
