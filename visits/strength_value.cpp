#include "visits/strength_value.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace veltora {

double StrengthValue(std::string_view text) noexcept {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars takes neither a "+" nor a sign before the digits' absence; it never reads
    // the locale.
    double value = 0.0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Too large, or so small it underflows: the nearest finite value keeps min and max
        // in order.
        const std::size_t e = text.find_first_of("eE");
        const bool huge = e == std::string_view::npos || e + 1 >= text.size() || text[e + 1] != '-';
        value = huge ? std::numeric_limits<double>::max() : 0.0;
    } else if (ec != std::errc{} || end != text.data() + text.size()) {
        return 0.0;
    }
    return negative ? -value : value;
}

}  // namespace veltora
