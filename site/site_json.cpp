/*
 * A recursive-descent JSON parser in which the steps share one cursor, m_at, over text they do not
 * own. JsonScanner's steps each check and consume one piece; Reader builds a JsonValue tree from
 * them for ParseJson, while Skip passes over a value without keeping it. A step that returns false
 * may leave the cursor midway and its output half filled, so the caller has to give up on the
 * whole text. Numbers stay as text in the tree and are converted only when asked for.
 */
#include "site/site_json.h"

#include <charconv>

namespace veltora {
namespace {

// Writes one to four bytes by the size of the code point: 0x20ac takes the three-byte branch and
// gives e2 82 ac. Surrogates are not checked here, as StringInto has refused or joined them
// before.
void Utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

bool Digit(char c) {
    return c >= '0' && c <= '9';
}

// The tree ParseJson returns, built on the scanner's steps.
class Reader : public JsonScanner {
public:
    using JsonScanner::JsonScanner;

    // Chooses by the first character after blanks. `out` must be a fresh value: items are appended
    // to it, and the branch for "false" leaves `boolean` as it was.
    bool Value(JsonValue& out, int depth) {
        // Each object or array adds one to the depth, which bounds the recursion however deeply
        // the input nests.
        if (depth > kMaxDepth) return false;
        Blank();
        if (m_at >= m_text.size()) return false;
        switch (m_text[m_at]) {
            case '{':
                return Object(out, depth);
            case '[':
                return Array(out, depth);
            case '"':
                out.kind = JsonValue::Kind::String;
                return StringInto(out.text);
            case 't':
                out.kind = JsonValue::Kind::Bool;
                out.boolean = true;
                return Word("true");
            case 'f':
                out.kind = JsonValue::Kind::Bool;
                return Word("false");
            case 'n':
                out.kind = JsonValue::Kind::Null;
                return Word("null");
            default: {
                out.kind = JsonValue::Kind::Number;
                std::string_view digits;
                if (!Number(digits)) return false;
                // Kept as written, so a large or fractional number loses nothing to rounding.
                out.text.assign(digits);
                return true;
            }
        }
    }

private:
    // keys[i] belongs to items[i], so both grow by one each round. A comma must be followed by
    // another key, which makes {"a":1,} fail.
    bool Object(JsonValue& out, int depth) {
        out.kind = JsonValue::Kind::Object;
        ++m_at;
        if (Take('}')) return true;
        do {
            Blank();
            out.keys.emplace_back();
            // StringInto steps over one character without looking at it, so the quote is checked
            // first.
            if (m_at >= m_text.size() || m_text[m_at] != '"' || !StringInto(out.keys.back()))
                return false;
            out.items.emplace_back();
            if (!Take(':') || !Value(out.items.back(), depth + 1)) return false;
        } while (Take(','));
        return Take('}');
    }

    // After a comma a value is required: in [1,] the bracket reaches Number, which refuses it.
    // `keys` stays empty.
    bool Array(JsonValue& out, int depth) {
        out.kind = JsonValue::Kind::Array;
        ++m_at;
        if (Take(']')) return true;
        do {
            out.items.emplace_back();
            if (!Value(out.items.back(), depth + 1)) return false;
        } while (Take(','));
        return Take(']');
    }
};

}  // namespace

// Blanks may follow the value, but a second value, as in "1 2", may not.
bool JsonScanner::AtEnd() {
    Blank();
    return m_at == m_text.size();
}

// Does not look at what follows the word: in "truex" the x is left for the next step to refuse.
bool JsonScanner::Word(std::string_view word) {
    if (m_text.substr(m_at, word.size()) != word) return false;
    m_at += word.size();
    return true;
}

// At least one digit is required, which is how "1." and "1e" come to be refused.
bool JsonScanner::Digits() {
    const std::size_t from = m_at;
    while (m_at < m_text.size() && Digit(m_text[m_at])) ++m_at;
    return m_at > from;
}

bool JsonScanner::Number(std::string_view& out) {
    Blank();
    const std::size_t from = m_at;
    if (m_at < m_text.size() && m_text[m_at] == '-') ++m_at;
    // A leading zero stands alone: of "01" only the 0 is taken, and the 1 is left over for the
    // next step.
    if (m_at < m_text.size() && m_text[m_at] == '0') {
        ++m_at;
    } else if (!Digits()) {
        return false;
    }
    if (m_at < m_text.size() && m_text[m_at] == '.') {
        ++m_at;
        if (!Digits()) return false;
    }
    if (m_at < m_text.size() && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
        ++m_at;
        if (m_at < m_text.size() && (m_text[m_at] == '+' || m_text[m_at] == '-')) ++m_at;
        if (!Digits()) return false;
    }
    out = m_text.substr(from, m_at - from);
    return true;
}

// False means malformed text. A well-formed number that is no 64-bit integer, such as 1.5, 1e3 or
// one too large, returns true with `out` empty, so the scan can go on behind it.
bool JsonScanner::Integer(std::optional<std::int64_t>& out) {
    Blank();
    const bool negative = m_at < m_text.size() && m_text[m_at] == '-';
    if (negative) ++m_at;
    // The magnitude, up to one past what fits: 2^63 is the most a negative number takes.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    std::uint64_t magnitude = 0;
    bool fits = true;
    if (m_at < m_text.size() && m_text[m_at] == '0') {
        ++m_at;
    } else {
        const std::size_t from = m_at;
        for (; m_at < m_text.size() && Digit(m_text[m_at]); ++m_at) {
            const auto digit = static_cast<std::uint64_t>(m_text[m_at] - '0');
            // Tests before multiplying, so the magnitude cannot wrap. With 922337203685477580 so
            // far, a digit 8 reaches exactly 2^63 and is taken, while a 9 is not. Once it no
            // longer fits, the remaining digits are still consumed.
            if (fits && magnitude <= (kLimit - digit) / 10) {
                magnitude = magnitude * 10 + digit;
            } else {
                fits = false;
            }
        }
        if (m_at == from) return false;
    }
    bool whole = true;
    if (m_at < m_text.size() && m_text[m_at] == '.') {
        ++m_at;
        if (!Digits()) return false;
        // Any fraction or exponent counts, so 1.0 gives no integer either.
        whole = false;
    }
    if (m_at < m_text.size() && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
        ++m_at;
        if (m_at < m_text.size() && (m_text[m_at] == '+' || m_text[m_at] == '-')) ++m_at;
        if (!Digits()) return false;
        whole = false;
    }
    if (!whole || !fits || magnitude > (negative ? kLimit : kLimit - 1)) {
        out.reset();
    } else {
        // Negated while unsigned, since 2^63 has no positive signed counterpart; it becomes the
        // smallest 64-bit integer.
        out = negative ? static_cast<std::int64_t>(0 - magnitude)
                       : static_cast<std::int64_t>(magnitude);
    }
    return true;
}

// Takes exactly four digits of either case, the first one highest: "20aC" gives 0x20ac.
bool JsonScanner::Hex4(std::uint32_t& out) {
    if (m_text.size() - m_at < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = m_text[m_at++];
        out <<= 4;
        if (Digit(c))
            out |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            out |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            out |= static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return false;
    }
    return true;
}

// `out` views either the scanned text or `scratch`, so it must be used before `scratch` is changed
// or reused.
bool JsonScanner::String(std::string_view& out, std::string& scratch) {
    Blank();
    if (m_at >= m_text.size() || m_text[m_at] != '"') return false;
    // Most strings have no escapes: their value is the text between the quotes.
    const std::size_t from = m_at + 1;
    for (std::size_t i = from; i < m_text.size(); ++i) {
        const char c = m_text[i];
        if (c == '"') {
            out = m_text.substr(from, i - from);
            m_at = i + 1;
            return true;
        }
        // The cursor is still at the opening quote, so StringInto reads the string again from its
        // start and decodes the escapes or refuses the control character.
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20) break;
    }
    // StringInto appends, so what an earlier string left must go first.
    scratch.clear();
    if (!StringInto(scratch)) return false;
    out = scratch;
    return true;
}

// The cursor must be at the opening quote. Decoded text is appended to `out`, and text that ends
// before the closing quote fails.
bool JsonScanner::StringInto(std::string& out) {
    ++m_at;  // the opening quote
    while (m_at < m_text.size()) {
        const char c = m_text[m_at++];
        if (c == '"') return true;
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (m_at >= m_text.size()) return false;
        const char e = m_text[m_at++];
        switch (e) {
            case '"':
            case '\\':
            case '/':
                out.push_back(e);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!Hex4(cp)) return false;
                // The low half of a pair cannot come first.
                if (cp >= 0xdc00 && cp <= 0xdfff) return false;
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    std::uint32_t low = 0;
                    if (!Word("\\u") || !Hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                }
                Utf8(out, cp);
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

// Holds the value to the same grammar and depth limit as Reader::Value, so malformed content fails
// even when nobody wants it. One scratch serves all the keys of an object, since none is kept.
bool JsonScanner::Skip(int depth) {
    if (depth > kMaxDepth) return false;
    std::string scratch;
    std::string_view ignored;
    switch (Peek()) {
        case '{':
            ++m_at;
            if (Take('}')) return true;
            do {
                if (!String(ignored, scratch) || !Take(':') || !Skip(depth + 1)) return false;
            } while (Take(','));
            return Take('}');
        case '[':
            ++m_at;
            if (Take(']')) return true;
            do {
                if (!Skip(depth + 1)) return false;
            } while (Take(','));
            return Take(']');
        case '"':
            return String(ignored, scratch);
        case 't':
            return Word("true");
        case 'f':
            return Word("false");
        case 'n':
            return Word("null");
        case '\0':
            return false;
        default:
            return Number(ignored);
    }
}

std::optional<std::int64_t> JsonInteger(std::string_view digits) {
    std::int64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto res = std::from_chars(digits.data(), end, value);
    // The whole text must be consumed: "1.5" stops at the point and gives nothing, as do an empty
    // text and a number out of range.
    if (res.ec != std::errc() || res.ptr != end) return std::nullopt;
    return value;
}

// With duplicate keys the first one wins. The pointer leads into this value's own items and lasts
// only as long as they are unchanged.
const JsonValue* JsonValue::Find(std::string_view key) const {
    if (kind != Kind::Object) return nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) return &items[i];
    }
    return nullptr;
}

std::optional<std::int64_t> JsonValue::Integer() const {
    if (kind != Kind::Number) return std::nullopt;
    return JsonInteger(text);
}

// A view of this value's text, not a copy, so the value must outlive it.
std::optional<std::string_view> JsonValue::String() const {
    if (kind != Kind::String) return std::nullopt;
    return std::string_view(text);
}

// The text must be one value and nothing more. The tree holds copies of its strings and numbers,
// so it may outlive `text`.
std::optional<JsonValue> ParseJson(std::string_view text) {
    Reader reader(text);
    JsonValue value;
    if (!reader.Value(value, 0) || !reader.AtEnd()) return std::nullopt;
    return value;
}

}  // namespace veltora
