#pragma once
// What the site face is asked to do, as the command line gives it (--site URL and its
// companions).

#include <QString>
#include <cstdint>

#include "history/history_writer.h"
#include "mqtt/mqtt_settings.h"
#include "site/site_picture.h"

namespace veltora {

// The site's own history: the monitor's options, with the same default place.
struct SiteHistoryOptions {
    bool on = false;  // on unless --no-history
    QString file;     // --history FILE; empty: the usual place (history/history_place.h)
    std::int64_t keepMinutesDays = kDefaultKeepMinutesDays;  // --keep-minutes-days
    std::int64_t keepVisitsDays = kDefaultKeepVisitsDays;    // --keep-visits-days
    std::uint64_t maxBytes = kDefaultHistoryMaxBytes;        // --history-max
};

struct SiteOptions {
    MqttSettings broker;  // --site URL, --mqtt-password-file, --mqtt-cafile
    QString siteTopic = QStringLiteral("veltora");  // --site-topic: the monitors' topics are below
    QString sitePrefix = QStringLiteral("veltora-site");  // --site-prefix: what the site publishes
    WhereSettings where;       // --where-window, --where-hold, --away-after
    bool haDiscovery = false;  // --ha-discovery
    QString haPrefix = QStringLiteral("homeassistant");  // --ha-prefix
    // --names, else the usual place: the tags' names, and which get Home Assistant entities.
    QString namesFile;
    bool namesRequired = false;  // named by --names: a missing file is said
    SiteHistoryOptions history;
};

}  // namespace veltora
