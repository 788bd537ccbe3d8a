#pragma once
// The API's JSON texts, made from what the session publishes. Each is built once and sent
// to every client that asked, so 50 pages cost one text per tick.

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// {"time":..,"found":..,"active":N,"truncated":bool,"tags":[{"tag":..,"name":..,
//  "strength":..,"average":..}, at most `limit`]} from the last tag tick (empty before the
// first); "name" only for a named tag.
QByteArray TagsJson(MonitorSession& session, std::size_t limit);

// The live message of a tag tick: {"type":"now","status":{StatusJson},"tags":{TagsJson}}.
QByteArray NowMessage(MonitorSession& session, std::size_t limit);

// {"error":"why"} for a refused request; `why` is written as a JSON string.
QByteArray ErrorJson(const std::string& why);

// `text` as a JSON string, quotes included, appended to `out`.
void AppendJsonString(QByteArray& out, std::string_view text);

}  // namespace veltora
