/*
 * Turns raw bytes into one-line escaped text and back, and wait times into milliseconds and back.
 * Escape and Unescape wrap the two Append functions, which add to a string the caller owns.
 * Nothing is kept between calls, and text that breaks the format comes back as an empty optional.
 */
#include "capture/scenario_text.h"

#include <cstring>

namespace veltora::scenario {
namespace {

// Takes both cases, though AppendEscaped writes lower case only; -1 lets the caller test for a bad
// digit by its sign.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes that stand for themselves in an escaped text: 0x20..0x7E but the backslash.
constexpr bool IsPlain(unsigned char c) {
    return c >= 0x20 && c <= 0x7E && c != '\\';
}

// Length of the run of plain bytes at the front of `text`.
std::size_t PlainRun(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && IsPlain(static_cast<unsigned char>(text[n]))) ++n;
    return n;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Received text is mostly plain: copied a run at a time, not a byte at a time.
    while (!text.empty()) {
        const std::size_t run = PlainRun(text);
        out.append(text.data(), run);
        if (run == text.size()) break;
        // Unsigned, because a negative char would index kHex out of bounds below. Byte 0xE9 gives
        // digits 14 and 9, written as \xe9.
        const auto c = static_cast<unsigned char>(text[run]);
        switch (c) {
            case '\\':
                out.append("\\\\", 2);
                break;
            case '\r':
                out.append("\\r", 2);
                break;
            case '\n':
                out.append("\\n", 2);
                break;
            case '\t':
                out.append("\\t", 2);
                break;
            default: {
                const char hex[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
                out.append(hex, 4);
            }
        }
        // Drops the run and the one byte just escaped, so the loop moves on even when the run is
        // empty.
        text.remove_prefix(run + 1);
    }
}

std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    AppendEscaped(out, text);
    return out;
}

// Not `last`, "ab\x4" appends "ab" and returns 2, so the caller must pass "\x4" again in front of
// the bytes that follow. With `last`, the same text is refused, since nothing can complete the
// escape.
std::optional<std::size_t> AppendUnescaped(std::string& out, std::string_view text, bool last) {
    const std::size_t size = text.size();
    while (!text.empty()) {
        // Everything up to the next backslash is taken as it is.
        const void* found = std::memchr(text.data(), '\\', text.size());
        const std::size_t run =
            found == nullptr
                ? text.size()
                : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        out.append(text.data(), run);
        if (run == text.size()) break;
        const std::string_view escape = text.substr(run);
        // An escape that the next piece finishes: read with it.
        const bool cut = escape.size() < 2 || (escape[1] == 'x' && escape.size() < 4);
        if (cut && !last) return size - escape.size();
        text.remove_prefix(run + 1);
        // Reached with a lone backslash only when `last` is set; otherwise the cut check has
        // already returned.
        if (text.empty()) return std::nullopt;
        switch (text[0]) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case '\\':
                out += '\\';
                break;
            case 'x': {
                // Counts the x and its two digits.
                if (text.size() < 3) return std::nullopt;
                const int hi = HexValue(text[1]);
                const int lo = HexValue(text[2]);
                if (hi < 0 || lo < 0) return std::nullopt;
                out += static_cast<char>(hi * 16 + lo);
                // Skips the two digits; the x itself goes with the shared step after the switch.
                text.remove_prefix(2);
                break;
            }
            default:
                return std::nullopt;
        }
        text.remove_prefix(1);
    }
    return size;
}

std::optional<std::string> Unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    if (!AppendUnescaped(out, text, true)) return std::nullopt;
    return out;
}

std::optional<std::int64_t> ParseWaitMs(std::string_view s) {
    const auto point = s.find('.');
    const std::string_view whole = s.substr(0, point);
    const std::string_view frac = point == std::string_view::npos ? "" : s.substr(point + 1);
    // Twelve digits keep the sums below far inside 64 bits: the largest result is
    // 999,999,999,999,999 ms. An empty whole part refuses ".5".
    if (whole.empty() || whole.size() > 12) return std::nullopt;
    // A point needs digits after it, so "5." is refused, as is "1.2345".
    if (point != std::string_view::npos && (frac.empty() || frac.size() > 3)) return std::nullopt;
    for (char c : whole)
        if (c < '0' || c > '9') return std::nullopt;
    for (char c : frac)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t ms = 0;
    for (char c : whole) ms = ms * 10 + (c - '0');
    ms *= 1000;
    std::int64_t scale = 100;
    for (char c : frac) {
        // Each digit weighs a tenth of the one before: "0.25" adds 2 * 100 and 5 * 10, giving 250.
        ms += (c - '0') * scale;
        scale /= 10;
    }
    return ms;
}

// 12003 splits into 12 and 3, and the fixed three digits make "12.003", which ParseWaitMs reads
// back as 12003. A negative remainder would give characters below '0'.
std::string FormatWait(std::int64_t ms) {
    std::string text = std::to_string(ms / 1000);
    const auto frac = static_cast<int>(ms % 1000);
    text += '.';
    text += static_cast<char>('0' + frac / 100);
    text += static_cast<char>('0' + frac / 10 % 10);
    text += static_cast<char>('0' + frac % 10);
    return text;
}

}  // namespace veltora::scenario
