#pragma once
// Home Assistant's MQTT discovery for the site (--ha-discovery): the configurations the site
// publishes, retained, under the discovery prefix, as Home Assistant's MQTT discovery
// documentation describes them (<prefix>/<component>/<node_id>/<object_id>/config).
//
// One device a reader, with sensors for its reports per second, errors and active tags
// (read from the site's SITE/reader/<id>) and a connectivity binary sensor (from the
// monitor's own retained state); and for each named tag a device_tracker whose state is the
// reader it is at or not_home, with its strength and the readers hearing it as attributes
// (from SITE/tag/<id>). Every entity is available while the site face is (SITE/state).

#include <cstdint>
#include <string>
#include <vector>

#include "site/site_picture.h"

namespace veltora {

struct HaMessage {
    std::string topic;
    std::string payload;  // empty: remove the configuration
};

// The reader's identifier in topics and unique ids: its key with every character but
// letters, digits, '-' and '_' made '_'.
std::string HaReaderId(const std::string& key);

// The four configurations of one reader's device.
std::vector<HaMessage> HaReaderConfigs(const std::string& haPrefix, const std::string& sitePrefix,
                                       const SiteReader& reader);

// The device_tracker configuration of a named tag, or (`name` empty) its removal.
HaMessage HaTagConfig(const std::string& haPrefix, const std::string& sitePrefix, std::int64_t tag,
                      const std::string& name);

// SITE/reader/<id>'s payload: {"v":1,"name":..,"host":..,"device":..,"online":..,
// "link":..,"reports_per_second":..,"errors":..,"active_tags":..}.
std::string SiteReaderJson(const SiteReader& reader);

}  // namespace veltora
