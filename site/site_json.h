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

}  // namespace veltora
