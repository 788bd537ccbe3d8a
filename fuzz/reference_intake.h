#pragma once
// A deliberately plain model of the receive tick, the tag table and the tag tick, kept
// beside the fuzzer to check the real intake against. The buffer is one std::string that
// is appended to, searched from its start and erased at the front, the table a vector
// scanned from its first row, and numbers are read as decimal digit strings. It is slow
// and simple on purpose: it shares no code with the intake it checks.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::model {

// A numeric field's exact value as digit strings: magnitude = whole "." fraction.
struct Decimal {
    bool negative = false;
    std::string whole;     // no leading zeros; empty for a whole part of 0
    std::string fraction;  // no trailing zeros
    bool huge = false;     // magnitude of 10^20 or more: fits no field (digits not kept)
};

// The field's value when, leaving aside spaces before and after it, it is an optional
// sign, digits with at most one "." (at least one digit), and an optional exponent.
// Values below 0.001 in magnitude are held as 0.001: they round like it in every sum
// with a whole number.
std::optional<Decimal> ReadDecimal(std::string_view field);

// The value rounded to the nearest whole number, halves to the even neighbour; empty when
// the field is not numeric or the rounded value lies outside [lo, hi].
std::optional<std::int64_t> Convert(std::string_view field, std::int64_t lo, std::int64_t hi);

struct Row {
    std::int64_t TagID = 0;
    std::int64_t Frame = 0;
    std::int64_t LastSeen = 0;  // whole monotonic seconds
    std::string Strength;
    std::int16_t MaxStrength = 0;
    std::int16_t Flags = 0;
    bool markedQuiet = false;  // the tag tick's -1 is in Strength, not a reading
};

struct Accepted {
    std::string payload;
    std::array<std::string, 4> texts;
    std::int64_t tagId = 0;
    std::int64_t frame = 0;
    std::int16_t strength = 0;
    std::int16_t flags = 0;
};

class Model {
public:
    // One receive tick. `input` is everything waiting at the link (empty: nothing waiting).
    // Returns the status text when one was published: at the end of a tick with input.
    std::optional<std::string> ReceiveTick(const std::string& input, bool log,
                                           std::int64_t monotonicMs, std::int64_t wallMs);
    std::optional<std::string> TagTick(std::int64_t monotonicMs);
    // A new empty table of at most `rowLimit` rows.
    void BuildTable(std::size_t rowLimit) {
        rows.clear();
        maxRows = rowLimit;
        unadded = 0;
    }

    std::string buffer;
    std::int64_t packets = 0;
    std::int64_t errors = 0;
    std::vector<Row> rows;
    std::size_t maxRows = 0;
    std::int64_t unadded = 0;        // packets of new tags that came while the table was full
    std::vector<Accepted> accepted;  // this tick's accepted packets, in order
    std::string logText;             // every log line written so far

private:
    void Record(const Accepted& packet, std::int64_t nowSeconds);
};

// The average the tag summary shows for one history text.
std::int64_t Average(const std::string& history);

}  // namespace veltora::model
