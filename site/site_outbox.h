#pragma once
// What the site face has still to publish, kept by the site rather than by the MQTT library:
// libmosquitto walks its whole queue of unacknowledged QoS 1 messages on every publish and
// every acknowledgement, so a site's first placements (one retained message a tag, 200,000
// for 1,000 readers of 200 tags) handed over at once cost it seconds of a core and held the
// moves behind them. The face takes from here only as many as it lets wait unacknowledged.
// Plain C++.
//
// Moves go first, in the order made. A tag's place is kept as the tag alone, not its
// message: the face writes the message when it sends it, so a tag that changed twice while
// waiting is sent once, with its latest place. Places of tags that moved or went wait ahead
// of the rest (first placements, names told again), so that a site starting on a full broker
// still shows a real move within a round trip or two.
//
// Memory: a place waiting is a tag number (at most one entry a tag, and one more while it
// waits both soon and late); moves waiting are capped at `maxMoves`, past which the oldest is
// dropped and counted (the broker away for long: a move that old is news no more, and each
// place still goes).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace veltora {

class SiteOutbox {
public:
    explicit SiteOutbox(std::size_t maxMoves = 50'000) : m_maxMoves(maxMoves) {}

    // A move's message, to go before any place.
    void AddMove(std::string payload);
    // `tag`'s place is to be published (again). `soon`: it moved or went, and goes ahead of
    // the places marked without it. Marking a tag already waiting changes nothing but, with
    // `soon`, its turn.
    void MarkPlace(std::int64_t tag, bool soon);

    struct Item {
        std::optional<std::string> move;  // a move's message, or else ...
        std::int64_t tag = 0;             // ... the tag whose place to send
    };
    // The next thing to send, taken out; nothing when all is sent.
    std::optional<Item> Take();

    std::size_t MovesWaiting() const noexcept { return m_moves.size(); }
    std::size_t PlacesWaiting() const noexcept { return m_waiting.size(); }
    bool Empty() const noexcept { return m_moves.empty() && m_waiting.empty(); }
    std::uint64_t DroppedMoves() const noexcept { return m_droppedMoves; }

private:
    std::size_t m_maxMoves;
    std::deque<std::string> m_moves;
    // Tags waiting, each with whether it waits soon. The two lines hold their turns; an entry
    // there whose tag no longer waits (sent from the other line) is passed over.
    std::unordered_map<std::int64_t, bool> m_waiting;
    std::deque<std::int64_t> m_soon;
    std::deque<std::int64_t> m_late;
    std::uint64_t m_droppedMoves = 0;
};

}  // namespace veltora
