/*
 * Builds the two texts a presence event is told in, a JSON object and a readable line, each in a
 * single pass that appends to one string. Both take the event's word from PresenceWord, leave out
 * a name or strength that is not there, and add the visit's arrival and report count for a
 * departure alone.
 */
#include "mqtt/presence_json.h"

#include "mqtt/mqtt_json.h"

namespace veltora {

const char* PresenceWord(PresenceKind kind) noexcept {
    switch (kind) {
        case PresenceKind::Arrived:
            return "arrived";
        case PresenceKind::Departed:
            return "departed";
        case PresenceKind::Missing:
            return "missing";
    }
    // Reached only with a value that none of the cases names.
    return "";
}

std::string PresenceJson(const PresenceEvent& event, const PresenceContext& context) {
    std::string out = "{\"v\":1,\"event\":\"";
    out += PresenceWord(event.kind);
    out += "\",\"tag\":" + std::to_string(event.tag);
    if (context.name) {
        out += ",\"name\":";
        // AppendJsonString adds the quotes itself; the word and the times are quoted by hand here,
        // so they must hold nothing JSON would escape.
        AppendJsonString(out, *context.name);
    }
    out += ",\"reader\":";
    AppendJsonString(out, context.reader);
    out += ",\"time\":\"" + IsoLocalTime(event.wallMs, true) + "\"";
    // Tests for presence, not value: a strength of 0 is still written.
    if (context.strength) out += ",\"strength\":" + std::to_string(*context.strength);
    if (event.kind == PresenceKind::Departed) {
        out += ",\"arrived\":\"" + IsoLocalTime(event.visit.arrivedMs, true) + "\"";
        out += ",\"reports\":" + std::to_string(event.visit.reports);
    }
    out += "}";
    return out;
}

std::string PresenceLine(const PresenceEvent& event, const PresenceContext& context) {
    std::string out = IsoLocalTime(event.wallMs, false) + " " + PresenceWord(event.kind) + " tag " +
                      std::to_string(event.tag);
    if (context.name) out += " (" + *context.name + ")";
    if (context.strength) out += " strength " + std::to_string(*context.strength);
    if (event.kind == PresenceKind::Departed) {
        out += " arrived " + IsoLocalTime(event.visit.arrivedMs, false) + " reports " +
               std::to_string(event.visit.reports);
    }
    return out;
}

}  // namespace veltora
