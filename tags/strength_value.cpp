#include "tags/strength_value.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "tags/number_text.h"

namespace veltora {

double ReadStrength(std::string_view text, double fallback) noexcept {
    // The project's grammar decides what is a number; from_chars, which never looks at the
    // locale, then rounds the digits to the nearest double.
    if (!IsNumeric(text)) return fallback;
    const auto first = text.find_first_not_of(' ');
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    const bool negative = text.front() == '-';
    if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // from_chars leaves `value` alone here: tell overflow from underflow by the
        // exponent's sign, which the grammar puts after the digits.
        const auto e = text.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (error != std::errc() || end != text.data() + text.size()) {
        return fallback;
    }
    return negative ? -value : value;
}

std::size_t WriteStrength(double value, char* out) noexcept {
    const auto [end, error] = std::to_chars(out, out + kStrengthTextMax, value);
    if (error != std::errc()) return 0;  // cannot happen within kStrengthTextMax
    return static_cast<std::size_t>(end - out);
}

void AppendStrength(double value, std::string& out) {
    char text[kStrengthTextMax];
    out.append(text, WriteStrength(value, text));
}

}  // namespace veltora
