#pragma once
// The capture's command line options, shared by the window and the headless monitor:
// --capture FILE and --capture-max SIZE.

#include <QString>
#include <cstdint>

#include "capture/session_capture.h"

class QCommandLineParser;

namespace veltora {

struct CaptureOptions {
    QString file;  // --capture: capture every session from the port's opening; empty: none
    std::uint64_t maxBytes = kDefaultCaptureMaxBytes;  // --capture-max, for every capture
};

// Adds --capture FILE and --capture-max SIZE to `parser`.
void AddCaptureOptions(QCommandLineParser& parser);

// Reads them back from a parser that has parsed the command line. On a bad value (an empty
// FILE, a SIZE that ParseByteSize refuses) sets `error` to the reason and returns the
// defaults.
CaptureOptions ReadCaptureOptions(const QCommandLineParser& parser, QString& error);

}  // namespace veltora
