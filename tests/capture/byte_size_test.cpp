/*
 * Table tests for the two directions between byte counts and the text people read or type. Each
 * row pairs one input with its exact result, and a nullopt row is a text the parser must refuse.
 */
#include "capture/byte_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace veltora {
namespace {

TEST(ByteSize, ParsesTheUnitsPeopleType) {
    // Units are powers of 1024 in either case, so 2k is 2048. 16777215T is 2^64 - 2^40; one T more
    // is 2^64, which 64 bits cannot hold.
    const struct {
        const char* text;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"4096", 4096},
        {"64M", 64ull << 20},
        {"64m", 64ull << 20},
        {"64MB", 64ull << 20},
        {"64MiB", 64ull << 20},
        {"1G", 1ull << 30},
        {"2k", 2048},
        {"1T", 1ull << 40},
        {"16777215T", 16777215ull << 40},  // the largest that fits
        {"16777216T", std::nullopt},       // one more does not
        {"18446744073709551616", std::nullopt},
        {"0", std::nullopt},
        {"0M", std::nullopt},
        {"", std::nullopt},
        {"M", std::nullopt},
        {"-1M", std::nullopt},
        {"+1M", std::nullopt},
        {" 1M", std::nullopt},
        {"1M ", std::nullopt},
        {"1.5G", std::nullopt},
        {"1Mi", std::nullopt},
        {"1MBB", std::nullopt},
        {"1P", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseByteSize(c.text), c.bytes) << '"' << c.text << '"';
    }
}

TEST(ByteSize, ShowsThreeFiguresRoundedDown) {
    // Decimals give way to whole digits: 1.00, 10.5, 512. Cutting downward keeps 2^20 - 1 bytes,
    // just under 1024 KiB, at 1023 KiB.
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1024 + 1023, "1.99 KiB"},  // never rounded up to 2.00
        {10 * 1024 + 512, "10.5 KiB"},
        {(1ull << 20) - 1, "1023 KiB"},
        {1ull << 20, "1.00 MiB"},
        {512ull << 20, "512 MiB"},
        {1ull << 30, "1.00 GiB"},
        {~0ull, "15.9 EiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace veltora
