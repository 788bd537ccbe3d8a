#pragma once
// Who may look: the token the command line named, and the sessions the login form hands out
// for it. A session cookie holds a random id, never the token. Plain C++, no Qt.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace veltora {

// Whether `a` equals `b`, in a time that depends on their lengths only, never on where
// they first differ.
bool SameSecret(std::string_view a, std::string_view b) noexcept;

// The value of the cookie `name` in a Cookie header ("a=1; b=2"); empty when absent.
std::string_view CookieValue(std::string_view header, std::string_view name) noexcept;

class WebAuth {
public:
    static constexpr std::size_t kMaxSessions = 1000;
    static constexpr std::int64_t kSessionMs = 12LL * 3600 * 1000;

    // `token` empty: every request may look (the default address only).
    explicit WebAuth(std::string token) : m_token(std::move(token)) {}

    bool Required() const noexcept { return !m_token.empty(); }
    // Whether a request with these headers may look at `nowMs` (a monotonic clock): no
    // token asked, "Bearer TOKEN", or the cookie of a live session.
    bool Allows(std::string_view authorization, std::string_view cookie, std::int64_t nowMs) const;
    bool TokenMatches(std::string_view token) const noexcept { return SameSecret(token, m_token); }

    // A new session for a client that gave the token: 32 random bytes in hex, from the
    // system's random source. Empty when that source fails (the login is then refused). The
    // oldest session makes room when kMaxSessions are live.
    std::string NewSession(std::int64_t nowMs);
    void EndSession(std::string_view id);
    std::size_t Sessions() const noexcept { return m_sessions.size(); }

    static constexpr char kCookie[] = "veltora_session";

private:
    std::string m_token;
    std::unordered_map<std::string, std::int64_t> m_sessions;  // id -> when it ends
};

}  // namespace veltora
