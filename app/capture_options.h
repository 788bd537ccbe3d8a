#pragma once
// The capture's command line options, shared by the window and the headless monitor:
// --capture FILE and --capture-max SIZE.

#include <QString>
#include <cstdint>

#include "session/session_options.h"

class QCommandLineParser;

namespace veltora {

// Adds --capture FILE and --capture-max SIZE to `parser`.
void AddCaptureOptions(QCommandLineParser& parser);

// Reads them back from a parser that has parsed the command line. On a bad value (an empty
// FILE, a SIZE that ParseByteSize refuses) sets `error` to the reason and returns the
// defaults.
CaptureOptions ReadCaptureOptions(const QCommandLineParser& parser, QString& error);

}  // namespace veltora
