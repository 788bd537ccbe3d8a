#pragma once
// Tag numbers to small dense indices (0, 1, 2, ... in the order first seen), in one open-
// addressed array. Plain C++. The site looks up every tag of every heard, 200,000 a second
// at 1,000 readers of 200 tags: a node-based map cost a bucket, a node and their cache
// misses each time, this one a single slot. Entries are never removed (the site keeps every
// tag it has heard, up to its limit), which keeps the probing simple.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace veltora {

class DenseIds {
public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    // The index of `id`, or kNone when it has none.
    std::uint32_t Find(std::int64_t id) const noexcept {
        if (m_slots.empty()) return kNone;
        for (std::size_t at = Home(id);; at = (at + 1) & m_mask) {
            const Slot& slot = m_slots[at];
            if (slot.index == kNone || slot.id == id) return slot.index;
        }
    }
    // The index of `id`; a new one (the count so far) when it had none, with `added` true.
    std::uint32_t Insert(std::int64_t id, bool& added) {
        // Kept at most half full, so that a probe stays short.
        if (2 * (m_count + 1) > m_slots.size()) Grow();
        for (std::size_t at = Home(id);; at = (at + 1) & m_mask) {
            Slot& slot = m_slots[at];
            if (slot.index == kNone) {
                slot = {id, static_cast<std::uint32_t>(m_count++)};
                added = true;
                return slot.index;
            }
            if (slot.id == id) {
                added = false;
                return slot.index;
            }
        }
    }
    std::size_t Size() const noexcept { return m_count; }

private:
    struct Slot {
        std::int64_t id = 0;
        std::uint32_t index = kNone;
    };

    std::size_t Home(std::int64_t id) const noexcept {
        // Fibonacci hashing: tag numbers come in runs (a reader's tags), which the top bits
        // of the product spread.
        return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9e3779b97f4a7c15ULL) >>
                                        m_shift);
    }
    void Grow() {
        std::vector<Slot> old;
        old.swap(m_slots);
        const std::size_t size = old.empty() ? 64 : 2 * old.size();
        m_slots.assign(size, Slot{});
        m_mask = size - 1;
        m_shift = 64;
        for (std::size_t s = size; s > 1; s /= 2) --m_shift;
        for (const Slot& slot : old) {
            if (slot.index == kNone) continue;
            std::size_t at = Home(slot.id);
            while (m_slots[at].index != kNone) at = (at + 1) & m_mask;
            m_slots[at] = slot;
        }
    }

    std::vector<Slot> m_slots;
    std::size_t m_count = 0;
    std::size_t m_mask = 0;
    int m_shift = 64;
};

}  // namespace veltora
