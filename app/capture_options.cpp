/*
 * Registers the two capture options on a caller's parser and, once that parser has parsed, turns
 * their values into a CaptureOptions. Both halves look the options up through the same two
 * constants, so the name that is added is also the name that is read. The first bad value ends the
 * reading.
 */
#include "app/capture_options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include "capture/byte_size.h"

namespace veltora {
namespace {

const QString kCapture = QStringLiteral("capture");
const QString kCaptureMax = QStringLiteral("capture-max");

}  // namespace

void AddCaptureOptions(QCommandLineParser& parser) {
    parser.addOption(QCommandLineOption(
        kCapture,
        QStringLiteral("Capture the session to FILE (replacing it) from the moment the port "
                       "opens: every byte read, every tick and the reader's comings and "
                       "goings, for veltora-replay or veltora-sim --replay."),
        QStringLiteral("FILE")));
    parser.addOption(QCommandLineOption(
        kCaptureMax,
        QStringLiteral("Stop capturing before a capture passes SIZE bytes (K, M, G: powers of "
                       "1024; default 1G)."),
        QStringLiteral("SIZE")));
}

// Writes `error` only on failure: the caller passes an empty string and tests it afterwards.
CaptureOptions ReadCaptureOptions(const QCommandLineParser& parser, QString& error) {
    CaptureOptions options;
    if (parser.isSet(kCapture)) {
        const QString file = parser.value(kCapture);
        if (file.isEmpty()) {
            error = QStringLiteral("--capture needs a file name");
            return {};
        }
        options.file = file;
    }
    if (parser.isSet(kCaptureMax)) {
        const QString text = parser.value(kCaptureMax);
        const auto bytes = ParseByteSize(text.toStdString());
        if (!bytes) {
            error = QStringLiteral("--capture-max needs a size such as 64M or 1G, not \"%1\"")
                        .arg(text);
            // A bad size also drops the file name read above, so an error never comes with
            // half-filled options.
            return {};
        }
        options.maxBytes = *bytes;
    }
    return options;
}

}  // namespace veltora
