/*
 * Computes the expected status texts, counters, rows and log from the same bytes and times the
 * intake gets. ReceiveTick appends input to buffer, cuts out complete reports, converts their
 * fields with Convert and hands accepted ones to Record, which updates the rows. TagTick then
 * marks old rows quiet and lists the others with their Average. Numbers are held as decimal digit
 * strings, so reading and rounding are exact, and floating point appears only in the division
 * inside Average. Buffer, counters and rows carry over between ticks, and the caller supplies the
 * time.
 */
#include "fuzz/reference_intake.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

namespace veltora::model {
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// An all-zero string becomes empty, the form of 0 the arithmetic below expects.
void StripLeadingZeros(std::string& digits) {
    const auto first = digits.find_first_not_of('0');
    digits.erase(0, first == std::string::npos ? digits.size() : first);
}

void StripTrailingZeros(std::string& digits) {
    const auto last = digits.find_last_not_of('0');
    digits.erase(last == std::string::npos ? 0 : last + 1);
}

// Digit-string arithmetic on magnitudes without leading zeros ("" is 0).
bool LessDigits(const std::string& a, const std::string& b) {
    // Without leading zeros the longer number is the larger, and equal lengths compare correctly
    // as text: 99 < 100 and 120 < 125.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string AddDigits(const std::string& a, const std::string& b) {
    std::string out;
    int carry = 0;
    // Works from the last digit. The carry keeps the loop going past both numbers: 95 + 7 yields
    // 2, 0, 1, reversed to 102.
    for (std::size_t k = 0; k < std::max(a.size(), b.size()) || carry != 0; ++k) {
        int sum = carry;
        if (k < a.size()) sum += a[a.size() - 1 - k] - '0';
        if (k < b.size()) sum += b[b.size() - 1 - k] - '0';
        out.push_back(static_cast<char>('0' + sum % 10));
        carry = sum / 10;
    }
    std::reverse(out.begin(), out.end());
    StripLeadingZeros(out);
    return out;
}

// a - b for a >= b.
std::string SubDigits(const std::string& a, const std::string& b) {
    std::string out;
    int borrow = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        int diff = a[a.size() - 1 - k] - '0' - borrow;
        if (k < b.size()) diff -= b[b.size() - 1 - k] - '0';
        // A negative digit takes ten from the next place: 100 - 1 yields 9, 9, 0, which is
        // reversed and stripped to 99.
        borrow = diff < 0 ? 1 : 0;
        out.push_back(static_cast<char>('0' + diff + 10 * borrow));
    }
    std::reverse(out.begin(), out.end());
    StripLeadingZeros(out);
    return out;
}

Decimal FromInteger(std::int64_t value) {
    Decimal d;
    d.negative = value < 0;
    // The magnitude through unsigned arithmetic so that INT64_MIN is fine too.
    std::uint64_t magnitude =
        d.negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    while (magnitude != 0) {
        d.whole.insert(d.whole.begin(), static_cast<char>('0' + magnitude % 10));
        magnitude /= 10;
    }
    return d;
}

// Pads both fractions to the same length and works on them as whole numbers, then puts the point
// back. For 2 + -0.5 the scale is 1, so 20 - 5 = 15 becomes 1.5. With unlike signs the smaller
// magnitude is subtracted from the larger, whose sign the result takes; SubDigits needs that
// order.
Decimal Add(const Decimal& a, const Decimal& b) {
    const std::size_t scale = std::max(a.fraction.size(), b.fraction.size());
    auto scaled = [scale](const Decimal& x) {
        std::string s = x.whole + x.fraction + std::string(scale - x.fraction.size(), '0');
        StripLeadingZeros(s);
        return s;
    };
    const std::string sa = scaled(a);
    const std::string sb = scaled(b);
    std::string sum;
    Decimal out;
    if (a.negative == b.negative) {
        sum = AddDigits(sa, sb);
        out.negative = a.negative;
    } else if (LessDigits(sa, sb)) {
        sum = SubDigits(sb, sa);
        out.negative = b.negative;
    } else {
        sum = SubDigits(sa, sb);
        out.negative = a.negative;
    }
    // Stripping may leave fewer digits than the scale: 5 at scale 2 must become 05 to mean 0.05.
    if (sum.size() < scale) sum.insert(0, scale - sum.size(), '0');
    out.whole = sum.substr(0, sum.size() - scale);
    out.fraction = sum.substr(sum.size() - scale);
    StripLeadingZeros(out.whole);
    StripTrailingZeros(out.fraction);
    return out;
}

// Nearest whole number, halves to the even neighbour; empty when huge.
std::optional<__int128> Round(const Decimal& d) {
    if (d.huge) return std::nullopt;
    std::string magnitude = d.whole.empty() ? "0" : d.whole;
    bool up = false;
    if (!d.fraction.empty()) {
        const char first = d.fraction[0];
        const bool odd = (magnitude.back() - '0') % 2 == 1;
        // Trailing zeros are already stripped, so a second fraction digit means more than a half:
        // 2.5 stays 2, 3.5 becomes 4 and 2.51 becomes 3.
        up = first > '5' || (first == '5' && (d.fraction.size() > 1 || odd));
    }
    if (up) magnitude = AddDigits(magnitude, "1");
    __int128 value = 0;
    for (const char c : magnitude) value = value * 10 + (c - '0');  // at most 21 digits
    return d.negative ? -value : value;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    // Starts with one piece, so n separators give n + 1 pieces, empty ones included; an empty text
    // gives one empty piece.
    std::vector<std::string> pieces(1);
    for (const char c : text) {
        if (c == separator) {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(c);
        }
    }
    return pieces;
}

std::string Join(const std::vector<std::string>& pieces) {
    std::string out;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (k > 0) out += ',';
        out += pieces[k];
    }
    return out;
}

std::int64_t FloorSeconds(std::int64_t ms) {
    // Plain division would round negative times towards zero: -1 ms must give -1, and -1000 ms
    // also gives -1.
    return ms >= 0 ? ms / 1000 : -((999 - ms) / 1000);
}

// The stamp follows the process's locale and time zone, so it matches only a log written under the
// same settings.
std::string LogLine(const std::string& payload, std::int64_t wallMs) {
    const std::time_t seconds = static_cast<std::time_t>(FloorSeconds(wallMs));
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[160];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%x %X", &local);
    return std::string(stamp, n) + "\t" + payload + "\r\n";
}

}  // namespace

// Accepts spaces at either end, a sign, digits with at most one point, and an exponent. ".5", "5."
// and " -4e1 " are read; a tab, an inner space or any other leftover character makes the whole
// field unreadable.
std::optional<Decimal> ReadDecimal(std::string_view field) {
    std::size_t begin = 0;
    std::size_t end = field.size();
    while (begin < end && field[begin] == ' ') ++begin;
    while (end > begin && field[end - 1] == ' ') --end;
    const std::string_view text = field.substr(begin, end - begin);

    Decimal d;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        d.negative = text[i] == '-';
        ++i;
    }
    std::string digits;
    std::optional<std::size_t> digitsBeforePoint;
    for (; i < text.size(); ++i) {
        if (IsDigit(text[i])) {
            digits.push_back(text[i]);
        } else if (text[i] == '.' && !digitsBeforePoint) {
            digitsBeforePoint = digits.size();
        } else {
            break;
        }
    }
    if (digits.empty()) return std::nullopt;

    std::int64_t exponent = 0;
    if (i < text.size()) {
        if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negativeExponent = text[i] == '-';
            ++i;
        }
        // An exponent mark without digits, as in "1e" or "1e+", is rejected.
        if (i == text.size()) return std::nullopt;
        for (; i < text.size(); ++i) {
            if (!IsDigit(text[i])) return std::nullopt;
            // Beyond 10^12 every exponent moves all digits out of reach alike.
            if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (text[i] - '0');
        }
        if (negativeExponent) exponent = -exponent;
    }

    const auto firstNonZero = digits.find_first_not_of('0');
    // Zero has no leading digit to measure, so it returns before the size tests; "0e99" is simply
    // 0.
    if (firstNonZero == std::string::npos) return d;  // zero
    const auto length = static_cast<std::int64_t>(digits.size());
    // Digit k stands for k-th digit of 0.ddd... scaled by 10^point.
    const std::int64_t point =
        static_cast<std::int64_t>(digitsBeforePoint.value_or(digits.size())) + exponent;
    // The power of ten of the first non-zero digit: "12.5" has point 2 and leadPower 1, "0.05" has
    // point 1 and leadPower -2. The two limits below keep the digit strings short even for
    // enormous exponents.
    const std::int64_t leadPower = point - 1 - static_cast<std::int64_t>(firstNonZero);
    if (leadPower >= 20) {
        d.huge = true;
        return d;
    }
    // Values below 0.001 all become 0.001 with their own sign: too small to reach a half when
    // added to a whole number, and still not zero.
    if (leadPower <= -4) {
        d.fraction = "001";
        return d;
    }
    // Positions outside the digits read as 0. "12e2" has point 4 and gives 1200; "5e-3" has point
    // -2 and gives the fraction 005.
    for (std::int64_t k = 0; k < point; ++k) {
        d.whole.push_back(k < length ? digits[static_cast<std::size_t>(k)] : '0');
    }
    for (std::int64_t k = point; k < length; ++k) {
        d.fraction.push_back(k < 0 ? '0' : digits[static_cast<std::size_t>(k)]);
    }
    StripLeadingZeros(d.whole);
    StripTrailingZeros(d.fraction);
    return d;
}

// The range is tested after rounding: "32767.4" fits a limit of 32767, while "32767.5" rounds to
// 32768 and is refused.
std::optional<std::int64_t> Convert(std::string_view field, std::int64_t lo, std::int64_t hi) {
    const auto d = ReadDecimal(field);
    if (!d) return std::nullopt;
    const auto value = Round(*d);
    if (!value || *value < lo || *value > hi) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

// Samples go through ReadDecimal because the first may be a packet's own text, with spaces, a
// fraction or an exponent. An unreadable sample adds nothing but still counts in the divisor.
std::int64_t Average(const std::string& history) {
    const std::vector<std::string> samples = Split(history, ',');
    std::int64_t sum = 0;
    for (const std::string& sample : samples) {
        const auto value = ReadDecimal(sample);
        if (!value || value->huge) continue;  // counts as 0
        // Rounds after each addition, which can change the result: "2.5,3" goes to 2, then 5, and
        // 5 / 2 = 2.5 gives 2, where an exact sum of 5.5 would give 3.
        sum = static_cast<std::int64_t>(*Round(Add(FromInteger(sum), *value)));
    }
    // Exact enough: sums are small and a half is representable, so nearbyint sees it.
    return static_cast<std::int64_t>(
        std::nearbyint(static_cast<double>(sum) / static_cast<double>(samples.size())));
}

std::optional<std::string> Model::ReceiveTick(const std::string& input, bool log,
                                              std::int64_t monotonicMs, std::int64_t wallMs) {
    accepted.clear();
    // Without new bytes there is no status text, and whatever is in buffer waits.
    if (input.empty()) return std::nullopt;
    buffer += input;
    constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
    constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
    while (true) {
        const auto marker = buffer.find("RX: ");
        if (marker == std::string::npos) break;
        const std::size_t start = marker + 4;
        if (start >= buffer.size()) break;
        const auto terminator = buffer.find("\n\r", start);
        // An unfinished report stays in buffer, so one split over several ticks is joined by later
        // input.
        if (terminator == std::string::npos) break;
        const std::string payload = buffer.substr(start, terminator - start);
        // Removes the report together with any bytes before its marker. In "xxRX: 5,1,-40,0\n\r"
        // the terminator is at 15, so all 17 bytes go.
        buffer.erase(0, terminator + 2);
        // Without four fields the report is dropped, and the loop goes on.
        if (payload.size() > 65536) continue;
        const std::vector<std::string> pieces = Split(payload, ',');
        if (pieces.size() != 4) continue;

        const auto tag = Convert(pieces[0], kI64Min, kI64Max);
        const auto frame = Convert(pieces[1], kI64Min, kI64Max);
        const auto strength = Convert(pieces[2], -32768, 32767);
        const auto flags = Convert(pieces[3], -32768, 32767);
        const int bad = !tag + !frame + !strength + !flags;
        // Each unreadable field counts as an error, so one report can add up to four. Reports
        // dropped for length or field count add none.
        if (bad > 0) {
            errors += bad;
            continue;
        }
        ++packets;
        if (log) logText += LogLine(payload, wallMs);
        Accepted packet;
        packet.payload = payload;
        std::copy(pieces.begin(), pieces.end(), packet.texts.begin());
        packet.tagId = *tag;
        packet.frame = *frame;
        packet.strength = static_cast<std::int16_t>(*strength);
        packet.flags = static_cast<std::int16_t>(*flags);
        accepted.push_back(packet);
        Record(packet, FloorSeconds(monotonicMs));
    }
    // Published at the end of the tick, from the values after its reports.
    return "Packets: " + std::to_string(packets) + "\r\nData: " + std::to_string(buffer.size()) +
           "\r\nErrors: " + std::to_string(errors);
}

// Finds the row by TagID or adds one while there is room. For a known tag it settles MaxStrength
// first, because that value, not the packet's own strength, is what joins the Strength history.
void Model::Record(const Accepted& packet, std::int64_t nowSeconds) {
    Row* row = nullptr;
    for (Row& candidate : rows) {
        if (candidate.TagID == packet.tagId) {
            row = &candidate;
            break;
        }
    }
    if (row == nullptr) {
        if (rows.size() >= maxRows) {
            ++unadded;
            return;
        }
        Row added;
        added.TagID = packet.tagId;
        added.Frame = packet.frame;
        added.LastSeen = nowSeconds;
        // The first sample keeps the packet's own text unless it is over 40 characters, the same
        // limit the history has below.
        added.Strength =
            packet.texts[2].size() > 40 ? std::to_string(packet.strength) : packet.texts[2];
        added.MaxStrength = packet.strength;
        added.Flags = packet.flags;
        rows.push_back(added);
        return;
    }
    if (row->markedQuiet) {
        row->MaxStrength = packet.strength;
    } else if (row->MaxStrength > packet.strength) {
        // A lower strength is taken at once, but a higher one only after a gap in Frame. With -50
        // held at Frame 7, a packet of -40 leaves -50 at Frame 8 and replaces it at Frame 9. The
        // wider type keeps Frame + 1 from overflowing at the largest value.
        row->MaxStrength = packet.strength;
    } else if (static_cast<__int128>(row->Frame) + 1 < packet.frame) {
        row->MaxStrength = packet.strength;
    }
    row->markedQuiet = false;
    row->LastSeen = nowSeconds;
    row->Frame = packet.frame;
    std::vector<std::string> samples = Split(row->Strength, ',');
    // Makes room before adding, so at most ten samples remain.
    if (samples.size() == 10) samples.erase(samples.begin());
    samples.push_back(std::to_string(row->MaxStrength));
    std::string joined = Join(samples);
    // The oldest samples go until the text fits: ten of "-40" take 39 characters and stay, while
    // ten of "-100" take 49 and shrink to eight. The newest has at most six characters, so it
    // stays.
    while (joined.size() > 40) {
        samples.erase(samples.begin());
        joined = Join(samples);
    }
    row->Strength = joined;
}

std::optional<std::string> Model::TagTick(std::int64_t monotonicMs) {
    if (rows.empty()) return std::nullopt;
    const std::int64_t now = FloorSeconds(monotonicMs);
    int active = 0;
    std::string list;
    for (Row& row : rows) {
        // Works in whole seconds: a tag seen at 1.999 s has LastSeen 1, is still active at 4.999 s
        // and turns quiet at 5.000 s. Its row stays and still counts in "Tags Found". The history
        // restarts at -1, so a next packet of -40 gives "-1,-40", whose average of -20.5 rounds to
        // -20.
        if (now - row.LastSeen > 3) {
            row.MaxStrength = -1;
            row.Strength = "-1";
            row.markedQuiet = true;
            continue;
        }
        ++active;
        list += std::to_string(row.TagID) + " (" + std::to_string(row.MaxStrength) + " / " +
                std::to_string(Average(row.Strength)) + ")\r\n";
    }
    return "Tags Found: " + std::to_string(rows.size()) +
           "\r\nActive Tags: " + std::to_string(active) + "\r\n--------------------\r\n" + list;
}

}  // namespace veltora::model
