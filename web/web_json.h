#pragma once
// The API's JSON texts, made from what the session publishes. Each is built once and sent
// to every client that asked, so 50 pages cost one text per tick.

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tags/tag_summary.h"

namespace veltora {

class MonitorSession;

// The most active tags one answer or live message lists (the first in table order);
// "truncated" says when more were active.
inline constexpr std::size_t kMostTagRows = 10000;

// {"time":..,"reader":{"device":..,"link":..,"baud":..},"reports_per_second":..,
//  "packets":..,"errors":..,"data":..,"tags_found":..,"active":..,"outages":..}
// Cannot fail.
QByteArray StatusJson(MonitorSession& session);

// {"time":..,"found":..,"active":N,"truncated":bool,"tags":[{"tag":..,"strength":..,
//  "average":..}, at most `limit`]} from the last tag tick (empty before the first).
QByteArray TagsJson(MonitorSession& session, std::size_t limit);

// The live message of a tag tick: {"type":"now","status":{StatusJson},"tags":{TagsJson}}.
QByteArray NowMessage(MonitorSession& session, std::size_t limit);

// {"error":"why"} for a refused request; `why` is written as a JSON string.
QByteArray ErrorJson(const std::string& why);

}  // namespace veltora
