#pragma once
// A compact hash map for the writer's tables of a million entries: open addressing with
// linear probing in one array of key and value, no node per entry (a std::unordered_map
// spent about 56 bytes an entry on nodes and buckets for 24 bytes of data). A value equal
// to the map's `empty` marks a free slot and must never be stored. Plain C++.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tags/tag_index.h"

namespace veltora {

// Spreads the bits of a key's hash over the whole word (tags are often consecutive), with
// the tag table's own mixer.
inline std::uint64_t MixBits(std::uint64_t x) noexcept {
    return TagIdHash(static_cast<std::int64_t>(x));
}

template <typename Key, typename Value, typename Hash>
class FlatMap {
public:
    explicit FlatMap(Value empty) : m_empty(empty) {}

    // The value of `key`, or nullptr.
    Value* Find(const Key& key) noexcept {
        const std::size_t at = SlotOf(key);
        return at == kNone ? nullptr : &m_slots[at].value;
    }
    // Sets `key`'s value (`value` must not be the empty one).
    void Set(const Key& key, const Value& value) {
        if ((m_size + 1) * 4 > m_slots.size() * 3) Grow();
        std::size_t at = Home(key);
        for (;; at = (at + 1) & m_mask) {
            Slot& s = m_slots[at];
            if (s.value == m_empty) {
                s.key = key;
                s.value = value;
                ++m_size;
                return;
            }
            if (s.key == key) {
                s.value = value;
                return;
            }
        }
    }
    // Removes `key`'s entry if `keep(value)` is false. Returns whether it removed one.
    template <typename Pred>
    bool EraseUnless(const Key& key, Pred keep) {
        std::size_t hole = SlotOf(key);
        if (hole == kNone || keep(m_slots[hole].value)) return false;
        // Backward shift: the entries after the hole that would not be found across it
        // move into it, so that no tombstone is left.
        for (std::size_t at = (hole + 1) & m_mask;; at = (at + 1) & m_mask) {
            Slot& s = m_slots[at];
            if (s.value == m_empty) break;
            const std::size_t home = Home(s.key);
            // Moves when its home is not within (hole, at] cyclically.
            if (((at - home) & m_mask) >= ((at - hole) & m_mask)) {
                m_slots[hole] = s;
                hole = at;
            }
        }
        m_slots[hole].value = m_empty;
        --m_size;
        return true;
    }
    bool Erase(const Key& key) {
        return EraseUnless(key, [](const Value&) { return false; });
    }
    // Removes every entry for which `drop(key, value)` holds (builds the table anew).
    template <typename Pred>
    void EraseIf(Pred drop) {
        std::size_t kept = 0;
        for (const Slot& s : m_slots) kept += !(s.value == m_empty) && !drop(s.key, s.value);
        std::vector<Slot> old = std::move(m_slots);
        m_slots.clear();
        m_mask = 0;
        m_size = 0;
        if (kept > 0) Allocate(kept);
        for (const Slot& s : old) {
            if (!(s.value == m_empty) && !drop(s.key, s.value)) Set(s.key, s.value);
        }
    }
    void Clear() {
        m_slots.clear();
        m_slots.shrink_to_fit();
        m_mask = 0;
        m_size = 0;
    }
    std::size_t Size() const noexcept { return m_size; }

private:
    struct Slot {
        Key key{};
        Value value{};
    };
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // The place of `key`'s entry, or kNone.
    std::size_t SlotOf(const Key& key) const noexcept {
        if (m_size == 0) return kNone;
        for (std::size_t at = Home(key);; at = (at + 1) & m_mask) {
            const Slot& s = m_slots[at];
            if (s.value == m_empty) return kNone;
            if (s.key == key) return at;
        }
    }
    std::size_t Home(const Key& key) const noexcept {
        return static_cast<std::size_t>(Hash{}(key)) & m_mask;
    }
    // Room for `entries` within the load of 3/4.
    void Allocate(std::size_t entries) {
        std::size_t size = 16;
        while (entries * 4 > size * 3) size *= 2;
        m_slots.assign(size, Slot{Key{}, m_empty});
        m_mask = size - 1;
    }
    void Grow() {
        std::vector<Slot> old = std::move(m_slots);
        m_slots.clear();
        Allocate(old.size() < 16 ? 1 : old.size() * 3 / 4 + 1);
        m_size = 0;
        for (const Slot& s : old) {
            if (!(s.value == m_empty)) Set(s.key, s.value);
        }
    }

    Value m_empty;
    std::vector<Slot> m_slots;
    std::size_t m_mask = 0;
    std::size_t m_size = 0;
};

}  // namespace veltora
