#pragma once
// The history's and the visits' command line options, shared by the window and the
// headless monitor: --history FILE, --no-history, --reader NAME, --away-after SECONDS,
// --missing-after SECONDS, --keep-minutes-days DAYS, --keep-visits-days DAYS and
// --history-max SIZE.

#include <QString>

#include "session/session_options.h"

class QCommandLineParser;

namespace veltora {

void AddHistoryOptions(QCommandLineParser& parser);

// Reads them back from a parser that has parsed the command line; the history is on unless
// --no-history. On a bad value (a number out of range, a SIZE that ParseByteSize refuses,
// --history naming something that is not a regular file, such as a folder or a FIFO, or
// --history with --no-history) sets `error` to the reason and returns the defaults.
HistoryOptions ReadHistoryOptions(const QCommandLineParser& parser, QString& error);

}  // namespace veltora
