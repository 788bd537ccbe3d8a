#pragma once
// Bounds what a client may send before the HTTP server parses it: the server library has no
// size settings, so every byte a socket brings is fed here first. The gate finds each
// request's head (request line and headers), refuses one that is too long or malformed,
// skips its body, and keeps the raw head for the handler: the raw target, before any URL
// class decodes "%2F" into a slash. Plain C++, no Qt.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace veltora {

struct GateLimits {
    std::size_t head = 16 * 1024;  // request line and headers together
    std::size_t target = 2048;     // the request target (path and query)
    std::size_t body = 4096;       // Content-Length (the login form's is a few bytes)
};

// One request's head, as the client wrote it (header names in lower case).
struct RequestHead {
    std::string method;
    std::string target;
    std::string authorization;
    std::string cookie;
    std::string upgrade;
    std::string origin;
    std::string host;
    std::uint64_t contentLength = 0;
};

// Why a client was refused: the status to answer with and a short reason.
struct GateRefusal {
    int status = 0;  // 0: not refused
    std::string why;
};

class RequestGate {
public:
    explicit RequestGate(GateLimits limits = {}) : m_limits(limits) {}

    // Takes the next bytes from the client. Returns a refusal (status 400 or 413) when they
    // break a bound or the syntax; from then on the gate refuses everything and the
    // connection is to be closed. Each complete head is queued for TakeHead.
    GateRefusal Feed(std::string_view bytes);

    // The oldest complete head not yet taken; false when there is none.
    bool TakeHead(RequestHead& head);
    // Whether a head asked for an upgrade: the gate then stops looking at the bytes (a
    // WebSocket takes the connection over), and Upgrade() is that head.
    bool Passed() const noexcept { return m_passed; }
    const RequestHead& Upgrade() const noexcept { return m_heads.back(); }
    bool Refused() const noexcept { return m_refused.status != 0; }

private:
    GateRefusal ParseHead(std::string_view head, RequestHead& parsed) const;

    GateLimits m_limits;
    std::string m_head;            // the head being gathered
    std::uint64_t m_bodyLeft = 0;  // body bytes still to skip
    std::deque<RequestHead> m_heads;
    GateRefusal m_refused;
    bool m_passed = false;
};

}  // namespace veltora
