#pragma once
// What the site face is asked to do, as the command line gives it (--site URL and its
// companions).

#include <QString>

#include "mqtt/mqtt_settings.h"
#include "site/site_picture.h"

namespace veltora {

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
};

}  // namespace veltora
