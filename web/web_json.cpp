/*
 * Writes the monitor session's current state as JSON text, built by appending to a byte array
 * rather than through a document tree. StatusJson gives the link and the counters, TagsJson the
 * active tags up to a bound, and NowMessage nests both in one message. Keys and punctuation are
 * literals, so each piece must leave commas and braces matched, and free text has to go through
 * AppendString to keep the result valid.
 */
#include "web/web_json.h"

#include "session/monitor_session.h"

namespace veltora {
namespace {

void Append(QByteArray& out, std::int64_t value) {
    out += QByteArray::number(static_cast<qlonglong>(value));
}

// A JSON string: quotes, backslashes and control characters escaped, the rest as UTF-8.
void AppendString(QByteArray& out, const QByteArray& text) {
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            // The cast to unsigned matters where char is signed: bytes of a multi-byte UTF-8
            // character would be negative, pass for control characters and be broken up.
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[(c >> 4) & 15];
            out += kHex[c & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

const char* LinkWord(const MonitorSession& session) {
    // Reading is asked first, so "gone" means a session that is open but not reading at the
    // moment.
    if (session.Reading()) return "reading";
    return session.IsOpen() ? "gone" : "closed";
}

}  // namespace

QByteArray StatusJson(MonitorSession& session) {
    QByteArray out;
    out.reserve(256);
    const ReceiveFigures figures = session.Figures();
    const std::optional<TagSummary>& summary = session.LastSummary();
    out += "{\"time\":";
    Append(out, session.SessionClock().Now().wallMs);
    out += ",\"reader\":{\"device\":";
    AppendString(out, session.Device().toUtf8());
    out += ",\"link\":\"";
    out += LinkWord(session);
    out += "\",\"baud\":";
    Append(out, session.Options().baud);
    out += "},\"reports_per_second\":";
    // No rate yet is written as null, which a reader can tell from a measured 0.0.
    if (const std::optional<double> rate = session.ReportsPerSecond()) {
        out += QByteArray::number(*rate, 'f', 1);
    } else {
        out += "null";
    }
    out += ",\"packets\":";
    Append(out, static_cast<std::int64_t>(figures.packets));
    out += ",\"errors\":";
    Append(out, figures.errors);
    out += ",\"data\":";
    Append(out, figures.data);
    out += ",\"tags_found\":";
    // Until there is a first summary, the tag counts are written as 0.
    Append(out, summary ? summary->found : 0);
    out += ",\"active\":";
    Append(out, summary ? static_cast<std::int64_t>(summary->active.size()) : 0);
    out += ",\"outages\":";
    Append(out, session.Outages());
    out += '}';
    return out;
}

QByteArray TagsJson(MonitorSession& session, std::size_t limit) {
    const std::optional<TagSummary>& summary = session.LastSummary();
    const std::size_t active = summary ? summary->active.size() : 0;
    // The smallest of the three wins. With 40 active tags, a limit of 25 and a larger
    // kMostTagRows, 25 rows are written, "active" still says 40 and "truncated" is true.
    const std::size_t shown = std::min({active, limit, kMostTagRows});
    QByteArray out;
    // An estimate that saves regrowing, not a bound: 25 rows reserve 1296 bytes, and long names
    // simply make the array grow.
    out.reserve(static_cast<qsizetype>(96 + shown * 48));
    out += "{\"time\":";
    Append(out, session.SessionClock().Now().wallMs);
    out += ",\"found\":";
    Append(out, summary ? summary->found : 0);
    out += ",\"active\":";
    Append(out, static_cast<std::int64_t>(active));
    out += ",\"truncated\":";
    out += shown < active ? "true" : "false";
    out += ",\"tags\":[";
    for (std::size_t i = 0; i < shown; ++i) {
        // Without a summary `shown` is 0, so the loop body never dereferences an empty optional.
        const ActiveTag& tag = summary->active[i];
        if (i > 0) out += ',';
        out += "{\"tag\":";
        Append(out, tag.tag);
        // A tag without a name gets no "name" key at all, so readers must treat it as optional.
        if (const std::string_view name = session.Names().Find(tag.tag); !name.empty()) {
            out += ",\"name\":";
            AppendString(out, QByteArray(name.data(), static_cast<qsizetype>(name.size())));
        }
        out += ",\"strength\":";
        Append(out, tag.strength);
        out += ",\"average\":";
        Append(out, tag.average);
        out += '}';
    }
    out += "]}";
    return out;
}

QByteArray NowMessage(MonitorSession& session, std::size_t limit) {
    // Both parts read the clock for themselves, so their "time" values may differ slightly.
    return "{\"type\":\"now\",\"status\":" + StatusJson(session) +
           ",\"tags\":" + TagsJson(session, limit) + '}';
}

void AppendJsonString(QByteArray& out, std::string_view text) {
    // The size is passed along because a string_view need not end in a zero byte.
    AppendString(out, QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

QByteArray ErrorJson(const std::string& why) {
    QByteArray out = "{\"error\":";
    AppendString(out, QByteArray::fromStdString(why));
    out += '}';
    return out;
}

}  // namespace veltora
