#pragma once
// What a monitor session is asked to do, as one parsed command line gives it to either
// face.

#include <QString>
#include <cstdint>
#include <optional>

#include "capture/session_capture.h"
#include "history/history_writer.h"
#include "mqtt/mqtt_settings.h"
#include "serial/baud_rate.h"

namespace veltora {

struct CaptureOptions {
    QString file;  // --capture: capture every session from the port's opening; empty: none
    std::uint64_t maxBytes = kDefaultCaptureMaxBytes;  // --capture-max, for every capture
};

struct NamesOptions {
    QString file;           // the tag names file (names/tag_names.h); empty: no names
    bool required = false;  // named by --names: a missing file is said, not taken as none
};

// The presence history and the visits it keeps. Off in a session made without a command
// line (tests, tools); the command line switches it on unless --no-history.
struct HistoryOptions {
    bool on = false;
    QString file;    // --history FILE; empty: the usual place (history/history_place.h)
    QString reader;  // --reader NAME; empty: <host name>/<device>
    std::int64_t awayAfterSeconds = kDefaultAwayAfterSeconds;        // --away-after
    std::int64_t missingAfterSeconds = kDefaultMissingAfterSeconds;  // --missing-after
    std::int64_t keepMinutesDays = kDefaultKeepMinutesDays;          // --keep-minutes-days
    std::int64_t keepVisitsDays = kDefaultKeepVisitsDays;            // --keep-visits-days
    std::uint64_t maxBytes = kDefaultHistoryMaxBytes;                // --history-max
};

struct SessionOptions {
    QString port;  // the port as typed (a number or a device); empty: none given
    std::int64_t baud = kDefaultBaud;  // --baud: the line speed, a rate BaudConstant knows
    bool log = false;  // --log, or --log-file: log every accepted report from the start
    QString logFile;   // --log-file as given; empty: the log goes to its usual place
    std::optional<MqttSettings> mqtt;  // --mqtt URL and its companions
    CaptureOptions capture;            // --capture, --capture-max
    NamesOptions names;                // --names, or the usual names file
    HistoryOptions history;            // --history, --no-history, --reader, ...
};

}  // namespace veltora
