/*
 * Decides whether a request may look, by the shared token or by a session cookie. Allows tries the
 * Bearer token first and then looks the cookie's id up in m_sessions, which NewSession fills and
 * EndSession empties. A session's end is fixed when it is made and is not extended by use, so
 * callers must pass times from the same clock throughout.
 */
#include "web/web_auth.h"

#include <sys/random.h>

#include <algorithm>
#include <array>

namespace veltora {

bool SameSecret(std::string_view a, std::string_view b) noexcept {
    // Every byte of the longer one is looked at, so the time says nothing of the content.
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    // A difference in length is already in `differ`, so the zeros that stand in for missing bytes
    // cannot make "a" equal to "a\0".
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        differ = static_cast<unsigned char>(differ | (x ^ y));
    }
    return differ == 0;
}

std::string_view CookieValue(std::string_view header, std::string_view name) noexcept {
    while (!header.empty()) {
        const std::size_t semicolon = header.find(';');
        std::string_view pair = header.substr(0, semicolon);
        header =
            semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        const std::size_t equals = pair.find('=');
        // The name must match exactly, case included, and the first match wins. A piece without
        // '=' is skipped.
        if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
            return pair.substr(equals + 1);
        }
    }
    return {};
}

bool WebAuth::Allows(std::string_view authorization, std::string_view cookie,
                     std::int64_t nowMs) const {
    if (m_token.empty()) return true;
    constexpr std::string_view kBearer = "Bearer ";
    // The prefix test comes first because the substr on the next line would throw on a header
    // shorter than the prefix.
    if (authorization.substr(0, kBearer.size()) == kBearer &&
        SameSecret(authorization.substr(kBearer.size()), m_token)) {
        return true;
    }
    const std::string_view id = CookieValue(cookie, kCookie);
    if (id.empty()) return false;
    // The id is random and looked up by hash: its bytes are no secret to compare slowly.
    const auto found = m_sessions.find(std::string(id));
    return found != m_sessions.end() && found->second > nowMs;
}

std::string WebAuth::NewSession(std::int64_t nowMs) {
    std::array<unsigned char, 32> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char b : bytes) {
        // High half first, so the byte 0xAF becomes "af" and the id has 64 characters.
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        it = it->second <= nowMs ? m_sessions.erase(it) : std::next(it);
    }
    // Ended sessions are already swept out, so a live one is dropped only when the table is full
    // of live ones. All last equally long, so the earliest end marks the oldest.
    if (m_sessions.size() >= kMaxSessions) {
        m_sessions.erase(
            std::min_element(m_sessions.begin(), m_sessions.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    m_sessions.emplace(id, nowMs + kSessionMs);
    return id;
}

void WebAuth::EndSession(std::string_view id) {
    m_sessions.erase(std::string(id));
}

}  // namespace veltora
