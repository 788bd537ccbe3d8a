/*
 * Follows a client's byte stream just closely enough to cut it into requests. Feed gathers a head
 * across reads until HeadEnd finds its blank line, has ParseHead check and split it, queues the
 * result for TakeHead, then counts off the body bytes before it looks for the next head. A
 * refusal, or a head with an Upgrade value, ends the reading for as long as the gate lives.
 */
#include "web/request_gate.h"

#include <algorithm>

namespace veltora {
namespace {

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // Lines are cut at '\n', so one that ended in CRLF still carries its '\r', which must not
    // become part of a value.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// A decimal Content-Length, digits only; false on anything else or past 2^63.
bool ParseLength(std::string_view text, std::uint64_t& value) {
    // Eighteen digits stay below 10^18, so the sum below cannot overflow 64 bits. Leading zeros
    // count towards the eighteen.
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// Where the head ends (just past the blank line), or npos. A bare LF line end is taken too,
// as the server's parser takes it.
std::size_t HeadEnd(const std::string& text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        // Looks back rather than ahead, so a blank line split between two reads is found when its
        // last byte comes. In "Host: a\r\n\r\n" the match is at the final '\n', and the result is
        // the full length, 11.
        if (i >= 1 && text[i - 1] == '\n') return i + 1;
        if (i >= 2 && text[i - 1] == '\r' && text[i - 2] == '\n') return i + 1;
    }
    return std::string::npos;
}

}  // namespace

GateRefusal RequestGate::Feed(std::string_view bytes) {
    // After a refusal this repeats it; after an upgrade m_refused still has status 0, so later
    // bytes are accepted and ignored.
    if (m_refused.status != 0 || m_passed) return m_refused;
    while (!bytes.empty() && !m_passed) {
        if (m_bodyLeft > 0) {
            const std::size_t skip =
                static_cast<std::size_t>(std::min<std::uint64_t>(m_bodyLeft, bytes.size()));
            m_bodyLeft -= skip;
            bytes.remove_prefix(skip);
            continue;
        }
        // Empty lines before a request line are allowed (RFC 9112, 2.2) and skipped.
        if (m_head.empty() && (bytes.front() == '\r' || bytes.front() == '\n')) {
            bytes.remove_prefix(1);
            continue;
        }
        // Bytes scanned by earlier calls held no blank line, so the scan resumes near the old end
        // instead of going over the whole head again when it comes in small pieces.
        const std::size_t scanFrom = m_head.size() >= 2 ? m_head.size() - 2 : 0;
        // Lets m_head grow to one byte past the limit at most, which bounds the memory: with a
        // limit of 16384 and 16000 bytes held, room is 385. It is at least 1, so the loop always
        // moves on.
        const std::size_t room = m_limits.head + 1 - std::min(m_head.size(), m_limits.head);
        const std::size_t take = std::min(bytes.size(), room);
        m_head.append(bytes.substr(0, take));
        const std::size_t end = HeadEnd(m_head, scanFrom);
        if (end == std::string::npos) {
            if (m_head.size() > m_limits.head) {
                m_refused = {413, "the request's head is longer than " +
                                      std::to_string(m_limits.head) + " bytes"};
                return m_refused;
            }
            bytes.remove_prefix(take);
            continue;
        }
        // What followed the head in this read belongs to the body or the next request.
        const std::size_t used = take - (m_head.size() - end);
        // With 10 bytes held and 50 taken, a head ending at 40 used 30 of them; the other 20 stay
        // in `bytes` for the next pass.
        m_head.resize(end);
        bytes.remove_prefix(used);
        RequestHead head;
        if (GateRefusal refusal = ParseHead(m_head, head); refusal.status != 0) {
            // Heads queued before the bad one stay in m_heads and can still be taken.
            m_refused = refusal;
            return m_refused;
        }
        m_head.clear();
        m_bodyLeft = head.contentLength;
        // Upgraded connections speak WebSocket from here on: stop reading them.
        if (!head.upgrade.empty()) m_passed = true;
        m_heads.push_back(std::move(head));
    }
    return {};
}

bool RequestGate::TakeHead(RequestHead& head) {
    if (m_heads.empty()) return false;
    head = std::move(m_heads.front());
    m_heads.pop_front();
    return true;
}

GateRefusal RequestGate::ParseHead(std::string_view text, RequestHead& parsed) const {
    // Feed passes a complete head, so there is a '\n' and lineEnd + 1 is where the headers begin.
    const std::size_t lineEnd = text.find('\n');
    const std::string_view line = Trim(text.substr(0, lineEnd));
    const std::size_t firstSpace = line.find(' ');
    const std::size_t lastSpace = line.rfind(' ');
    // Equal positions mean a single space, so one of the three parts is absent. In "GET /a?b=1
    // HTTP/1.1" the spaces are at 3 and 10, and the target is the 6 characters between them.
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace) {
        return {400, "the request line is not METHOD TARGET VERSION"};
    }
    parsed.method = std::string(line.substr(0, firstSpace));
    parsed.target = std::string(line.substr(firstSpace + 1, lastSpace - firstSpace - 1));
    if (line.substr(lastSpace + 1).substr(0, 7) != "HTTP/1.") {
        return {400, "only HTTP/1.0 and HTTP/1.1 are served"};
    }
    if (parsed.target.size() > m_limits.target) {
        return {413,
                "the request target is longer than " + std::to_string(m_limits.target) + " bytes"};
    }
    bool lengthSeen = false;
    std::size_t at = lineEnd + 1;
    while (at < text.size()) {
        const std::size_t next = text.find('\n', at);
        const std::string_view header =
            text.substr(at, (next == std::string_view::npos ? text.size() : next) - at);
        at = next == std::string_view::npos ? text.size() : next + 1;
        if (Trim(header).empty()) continue;
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return {400, "a header line has no name and colon"};
        }
        std::string name(header.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), Lower);
        const std::string_view value = Trim(header.substr(colon + 1));
        if (name == "content-length") {
            std::uint64_t length = 0;
            // A repeated Content-Length passes if it gives the same number. A 10 followed by a 12
            // is refused, as the two disagree on where the next request starts.
            if (!ParseLength(value, length) || (lengthSeen && length != parsed.contentLength)) {
                return {400, "the Content-Length is not one decimal number"};
            }
            if (length > m_limits.body) {
                return {413, "the body is longer than " + std::to_string(m_limits.body) + " bytes"};
            }
            lengthSeen = true;
            parsed.contentLength = length;
        } else if (name == "transfer-encoding") {
            // A chunked body cannot be bounded before it is read; no request here needs one.
            return {400, "bodies are taken with Content-Length only"};
        } else if (name == "authorization") {
            // For this and the other headers kept below, a later line of the same name replaces
            // the earlier value.
            parsed.authorization = std::string(value);
        } else if (name == "cookie") {
            parsed.cookie = std::string(value);
        } else if (name == "upgrade") {
            parsed.upgrade = std::string(value);
        } else if (name == "origin") {
            parsed.origin = std::string(value);
        } else if (name == "host") {
            parsed.host = std::string(value);
        }
    }
    return {};
}

}  // namespace veltora
