/*
 * Builds MQTT topics and JSON payloads by joining strings and hands them back; publishing is left
 * to the caller. The discovery payloads point Home Assistant at state topics, and SiteReaderJson
 * makes the payload that the reader sensors' templates read, so its field names and the templates
 * must change together. HaReaderId gives the one form of a reader's key that goes into topics,
 * unique ids and the device identifier. The helpers return fragments, and the calling function
 * opens and closes the outer object.
 */
#include "site/site_ha.h"

#include "mqtt/mqtt_json.h"

namespace veltora {
namespace {

// The result carries its own quotes, so a topic or id is joined in full before the call, not after
// it.
std::string Str(std::string_view text) {
    std::string out;
    AppendJsonUtf8(out, text);
    return out;
}

// The availability block every entity shares: the site face's own state.
std::string Availability(const std::string& sitePrefix) {
    // Starts with a comma, so it can only follow a member already written.
    return ",\"availability\":[{\"topic\":" + Str(sitePrefix + "/state") +
           ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"}]";
}

// The same identifier in all of a reader's entities is what makes Home Assistant group them as one
// device. The closing brace ends the device object only; the entity's own is added by the caller.
std::string ReaderDevice(const SiteReader& reader, const std::string& id) {
    std::string out = ",\"device\":{\"identifiers\":[" + Str("veltora_reader_" + id) +
                      "],\"name\":" + Str(reader.name) +
                      ",\"manufacturer\":\"Veltora\",\"model\":\"Tag reader\"";
    return out + ",\"suggested_area\":" + Str(reader.name) + "}";
}

}  // namespace

// Works byte by byte: "hall/door 1" becomes "hall_door_1", and a letter of two UTF-8 bytes becomes
// two underscores.
std::string HaReaderId(const std::string& key) {
    std::string out = key;
    for (char& c : out) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!keep) c = '_';
    }
    return out;
}

std::vector<HaMessage> HaReaderConfigs(const std::string& haPrefix, const std::string& sitePrefix,
                                       const SiteReader& reader) {
    const std::string id = HaReaderId(reader.key);
    const std::string state = sitePrefix + "/reader/" + id;
    std::vector<HaMessage> out;
    // `object` goes into the config topic and unique id, while `key` must be a field of
    // SiteReaderJson's payload.
    struct Sensor {
        const char* object;
        const char* name;
        const char* key;
        const char* unit;  // nullptr: none
    };
    for (const Sensor& s :
         {Sensor{"reports_per_second", "Reports per second", "reports_per_second", "reports/s"},
          Sensor{"errors", "Errors", "errors", nullptr},
          Sensor{"active_tags", "Active tags", "active_tags", nullptr}}) {
        std::string p =
            "{\"name\":" + Str(s.name) + ",\"unique_id\":" + Str("veltora_" + id + "_" + s.object) +
            ",\"state_topic\":" + Str(state) +
            ",\"value_template\":" + Str(std::string("{{ value_json.") + s.key + " }}") +
            ",\"state_class\":\"measurement\"";
        // A plain count has no unit, so the member is left out altogether.
        if (s.unit != nullptr) p += ",\"unit_of_measurement\":" + Str(s.unit);
        p += Availability(sitePrefix) + ReaderDevice(reader, id) + "}";
        out.push_back({haPrefix + "/sensor/veltora_" + id + "/" + s.object + "/config", p});
    }
    // Listens on the reader's key as it stands, not on the id, since this state is the monitor's
    // own topic.
    std::string p =
        "{\"name\":\"Connected\",\"unique_id\":" + Str("veltora_" + id + "_connected") +
        ",\"device_class\":\"connectivity\",\"state_topic\":" + Str(reader.key + "/state") +
        ",\"payload_on\":\"online\",\"payload_off\":\"offline\"" + Availability(sitePrefix) +
        ReaderDevice(reader, id) + "}";
    out.push_back({haPrefix + "/binary_sensor/veltora_" + id + "/connected/config", p});
    return out;
}

HaMessage HaTagConfig(const std::string& haPrefix, const std::string& sitePrefix, std::int64_t tag,
                      const std::string& name) {
    std::string number;
    AppendJsonInt(number, tag);
    HaMessage m{haPrefix + "/device_tracker/veltora_site/tag_" + number + "/config", {}};
    // The removal goes to the very topic the configuration was published on, so the topic is built
    // before the name is looked at.
    if (name.empty()) return m;
    const std::string topic = sitePrefix + "/tag/" + number;
    // "name" null: the entity is called as its device (the tag's name), so Home Assistant
    // makes device_tracker.<name> of it.
    m.payload = "{\"name\":null,\"unique_id\":" + Str("veltora_tag_" + number) +
                ",\"state_topic\":" + Str(topic) + ",\"value_template\":" +
                Str("{{ value_json.where if value_json.where else 'not_home' }}") +
                ",\"payload_not_home\":\"not_home\",\"source_type\":\"router\""
                ",\"json_attributes_topic\":" +
                Str(topic) + Availability(sitePrefix) + ",\"device\":{\"identifiers\":[" +
                Str("veltora_tag_" + number) + "],\"name\":" + Str(name) +
                ",\"manufacturer\":\"Veltora\",\"model\":\"Tag\"}}";
    return m;
}

std::string SiteReaderJson(const SiteReader& reader) {
    std::string out =
        "{\"v\":1,\"name\":" + Str(reader.name) + ",\"host\":" + Str(reader.host) + ",\"device\":";
    AppendJsonString(out, reader.device);
    out += ",\"online\":";
    // Three outcomes: null while nothing is known, otherwise true or false. Emptiness is tested
    // before the value is read.
    out += !reader.online ? "null" : (*reader.online ? "true" : "false");
    out += ",\"link\":";
    // Null here too while unknown, then one of two words instead of a boolean.
    out += !reader.reading ? "null" : (*reader.reading ? "\"reading\"" : "\"gone\"");
    out += ",\"reports_per_second\":";
    AppendJsonInt(out, reader.reportsPerSecond);
    out += ",\"errors\":";
    AppendJsonInt(out, reader.errors);
    out += ",\"active_tags\":";
    AppendJsonInt(out, reader.activeTags);
    out += '}';
    return out;
}

}  // namespace veltora
