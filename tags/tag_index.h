#pragma once
// What the tag table and the tag view's history share to find a tag among up to a million:
// the hash of a tag ID for their open-addressed indexes, and the way their vectors grow.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace veltora {

// Mixes all 64 bits of a TagID (tag numbers are often consecutive or share low bits).
inline std::uint64_t TagIdHash(std::int64_t tagId) noexcept {
    auto x = static_cast<std::uint64_t>(tagId);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Room for one more element of a vector that never holds more than `limit`: doubling at
// first; past 65,536 elements the whole limit at once, which costs address space only until
// the elements are written, and spares a large table the copies and the freed blocks of
// further doublings (the old and new blocks together would be half again its own size).
inline constexpr std::size_t kFullReserveAfter = 65536;
template <typename T>
void MakeRoomForOne(std::vector<T>& v, std::size_t limit) {
    constexpr std::size_t kFirstCapacity = 16;
    if (v.size() < v.capacity()) return;
    const std::size_t doubled = std::max(kFirstCapacity, v.capacity() * 2);
    v.reserve(doubled > kFullReserveAfter ? limit : std::min(doubled, limit));
}

// Room for `count` elements (at most `limit`) in a vector that never holds more than
// `limit`: exactly `count` at first, past 65,536 the whole limit at once, as above.
template <typename T>
void MakeRoomFor(std::vector<T>& v, std::size_t count, std::size_t limit) {
    if (count <= v.capacity()) return;
    v.reserve(count > kFullReserveAfter ? std::max(count, limit) : count);
}

}  // namespace veltora
