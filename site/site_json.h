#pragma once
// A small JSON reader for what monitors publish: plain C++, no locale (numbers are read by
// std::from_chars), bounded depth, and every failure a refusal rather than a crash, since
// any client of the broker may publish anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora {

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;               // a string's value (UTF-8), or a number's digits as written
    std::vector<JsonValue> items;   // an array's; an object's values, in order
    std::vector<std::string> keys;  // an object's keys, one for each of `items`

    // The member called `key`, or nullptr (also when this is no object).
    const JsonValue* Find(std::string_view key) const;
    // A whole number that fits 64 bits ("12", "-3", "1e2" is refused), or nothing.
    std::optional<std::int64_t> Integer() const;
    // The string's value, or nothing when this is no string.
    std::optional<std::string_view> String() const;
};

// Parses one JSON text (RFC 8259; surrounding white space allowed). Returns nothing on any
// error: bad syntax, nesting deeper than 32, a lone surrogate, text after the value.
std::optional<JsonValue> ParseJson(std::string_view text);

// The reader under ParseJson, step by step, for a caller that wants a few values out of a
// big text without building a JsonValue of it all (a heard of hundreds of tags, a thousand
// times a second). The same grammar and limits as ParseJson; each step returns false on bad
// syntax, after which the scanner is of no further use.
class JsonScanner {
public:
    static constexpr int kMaxDepth = 32;

    explicit JsonScanner(std::string_view text) : m_text(text) {}

    // The next character after white space, not taken; '\0' at the end. (Here, with Take
    // and Blank, to be inlined: a heard's reading is mostly these steps.)
    char Peek() {
        Blank();
        return m_at < m_text.size() ? m_text[m_at] : '\0';
    }
    // Takes `c` after white space; false (nothing taken) when something else comes.
    bool Take(char c) {
        Blank();
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    // A string (after white space): its value is a view of the text when it has no escapes,
    // else of `scratch`.
    bool String(std::string_view& out, std::string& scratch);
    // A number (after white space): its characters as written.
    bool Number(std::string_view& out);
    // A number (after white space) read as JsonInteger reads its characters: `out` is the
    // whole number, or nothing when it has a fraction or exponent or does not fit 64 bits.
    // False only on bad syntax, as Number. One pass: a heard's three numbers a tag, from
    // every reader every second, were read twice.
    bool Integer(std::optional<std::int64_t>& out);
    // Any value (after white space), checked and dropped; `depth` as ParseJson counts it.
    bool Skip(int depth);
    // Only white space is left.
    bool AtEnd();
    // Takes `text` exactly as it comes next (no white space skipped); false, nothing taken,
    // when something else comes.
    bool Literal(std::string_view text) {
        if (m_text.substr(m_at, text.size()) != text) return false;
        m_at += text.size();
        return true;
    }
    // Where the scanner is, to come back to with Rewind (a reading tried and given up).
    std::size_t Position() const noexcept { return m_at; }
    void Rewind(std::size_t position) noexcept { m_at = position; }

protected:
    void Blank() {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' ||
                                        m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }
    bool Word(std::string_view word);
    bool Digits();
    bool Hex4(std::uint32_t& out);
    bool StringInto(std::string& out);  // at the opening quote; decodes into `out`

    std::string_view m_text;
    std::size_t m_at = 0;
};

// `digits` as a whole number that fits 64 bits, as JsonValue::Integer reads it, or nothing.
std::optional<std::int64_t> JsonInteger(std::string_view digits);

}  // namespace veltora
