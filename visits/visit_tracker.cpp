/*
 * Turns single tag reports into visits, from a tag's first report until it has been silent too
 * long, the link being up, or everything is closed. Report opens or extends a visit and Tick ends
 * the silent ones; both append events for the caller. Open visits live in reusable slots, found by
 * tag through a hash index and linked from the longest silent to the latest heard. Changed and
 * ended visits gather until TakeChanged or ForgetChanged collects them. Until then a closed slot
 * may still be named by those lists, so its reuse can be held back.
 */
#include "visits/visit_tracker.h"

#include <algorithm>
#include <cmath>

namespace veltora {
namespace {

// `x` as a whole number within [lo, hi] when it is exactly one (not -0.0, not NaN).
template <typename Int>
bool Narrow(double x, Int& out) {
    // Written as a negated range test so that NaN, which fails every comparison, is refused before
    // the cast, where it would be undefined. 12.0 passes; 12.5 fails the comparison after the
    // cast; -0.0 fails on its sign bit, which an integer would lose.
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
    if (!(x >= lo && x <= hi) || std::signbit(x) != (x < 0)) return false;
    const Int whole = static_cast<Int>(x);
    if (static_cast<double>(whole) != x) return false;
    out = whole;
    return true;
}

}  // namespace

// The index starts empty and gets its first 16 entries when the first visit opens.
VisitTracker::VisitTracker(VisitOptions options) : m_options(options) {}

Visit VisitTracker::Load(std::uint32_t slot) const {
    const Slot& s = At(slot);
    Visit v;
    v.tag = s.tag;
    v.arrivedMs = s.arrivedMs;
    v.unheard = (s.bits & kUnheard) != 0;
    if ((s.bits & kWide) != 0) {
        // Once kWide is set, the slot's own compact fields are stale, and only the tag, the
        // arrival and the flags are still read from it.
        const Wide& w = m_wide.at(slot);
        v.lastMs = w.lastMs;
        v.reports = w.reports;
        v.strengthMin = w.strengthMin;
        v.strengthMax = w.strengthMax;
        v.strengthSum = w.strengthSum;
    } else {
        v.lastMs = s.arrivedMs + std::int64_t{s.lastAfterArrivedMs};
        v.reports = s.bits & kReportsMask;
        v.strengthMin = s.strengthMin;
        v.strengthMax = s.strengthMax;
        v.strengthSum = s.strengthSum;
    }
    return v;
}

std::int64_t VisitTracker::LastMonoMs(std::uint32_t slot) const {
    const Slot& s = At(slot);
    if ((s.bits & kWide) != 0) return m_wide.at(slot).lastMonoMs;
    // Undoes the packing in Store. With a first report at wall 5000 and monotonic 200 the offset
    // is -4800; a later one at wall 9000 and monotonic 4203 is kept as 4000 after arrival with
    // skew 3, and 5000 + 4000 + 3 - 4800 gives 4203 back.
    return s.arrivedMs + std::int64_t{s.lastAfterArrivedMs} + std::int64_t{s.monoSkewMs} +
           m_monoMinusWallMs;
}

// Packs a visit into its slot if every value fits exactly, otherwise into m_wide. It does not
// write the tag or the arrival time: both must already be in the slot, since lastMs is kept
// relative to the arrival.
void VisitTracker::Store(std::uint32_t slot, const Visit& v, std::int64_t lastMonoMs) {
    Slot& s = At(slot);
    // Clears the old count as well, because the new one is ORed in below; the other flags keep
    // their state.
    s.bits = (s.bits & ~(kReportsMask | kUnheard)) | (v.unheard ? kUnheard : 0U);
    if ((s.bits & kWide) == 0) {
        std::int64_t after = 0, skew = 0;
        std::int16_t lo = 0, hi = 0;
        std::int32_t sum = 0;
        constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
        // All checks come before the first write to the compact fields, so a visit is never left
        // half packed. A wall clock set far forward or back, a fractional strength or a count
        // above kReportsMask leads to the wide form.
        if (!__builtin_sub_overflow(v.lastMs, v.arrivedMs, &after) && after >= kMin &&
            after <= kMax && !__builtin_sub_overflow(lastMonoMs, v.lastMs, &skew) &&
            !__builtin_sub_overflow(skew, m_monoMinusWallMs, &skew) && skew >= kMin &&
            skew <= kMax && v.reports >= 0 && v.reports <= kReportsMask &&
            Narrow(v.strengthMin, lo) && Narrow(v.strengthMax, hi) && Narrow(v.strengthSum, sum)) {
            s.lastAfterArrivedMs = static_cast<std::int32_t>(after);
            s.monoSkewMs = static_cast<std::int32_t>(skew);
            s.bits |= static_cast<std::uint32_t>(v.reports);
            s.strengthMin = lo;
            s.strengthMax = hi;
            s.strengthSum = sum;
            return;
        }
        s.bits |= kWide;  // for the rest of the visit: rare, and it keeps Store simple
    }
    m_wide[slot] = {lastMonoMs, v.lastMs, v.reports, v.strengthMin, v.strengthMax, v.strengthSum};
}

void VisitTracker::MarkChanged(std::uint32_t slot) {
    Slot& s = At(slot);
    // Being changed and being in the chain are separate: TakeChanged without growth clears
    // kChanged but leaves the slot linked. A later change then only sets the flag again, as
    // linking it twice would break the chain.
    if ((s.bits & kChanged) != 0) return;
    s.bits |= kChanged;
    if ((s.bits & kInChain) != 0) return;  // at the place it first changed, as it was taken
    s.bits |= kInChain;
    s.nextChanged = kNone;
    (m_changedLast == kNone ? m_changedFirst : At(m_changedLast).nextChanged) = slot;
    m_changedLast = slot;
}

std::size_t VisitTracker::Home(std::int64_t tag) const noexcept {
    // Tags of one run of eight (tags are often numbered in runs) share 32 bytes of the
    // index, so that a run costs one cache miss, not eight; the runs are spread by
    // Fibonacci hashing, the high bits of the product, which every bit of the tag moves.
    const auto t = static_cast<std::uint64_t>(tag);
    // Uses the top m_indexBits - 3 bits, which number the runs. In an index of 16 there are two
    // runs: tags 8 to 15 have t >> 3 = 1, whose product has its top bit set, so they get entries 8
    // to 15.
    const auto run =
        static_cast<std::size_t>(((t >> 3) * 0x9e3779b97f4a7c15ULL) >> (64 - (m_indexBits - 3)));
    return (run << 3) | static_cast<std::size_t>(t & 7);
}

std::uint32_t VisitTracker::Lookup(std::int64_t tag) const noexcept {
    if (m_index.empty()) return kNone;
    const std::size_t mask = m_index.size() - 1;
    // Ends because Open keeps at least three tenths of the index empty, so a probe meets kNone
    // sooner or later. Closed slots are not in the index, so their old tags cannot match here.
    for (std::size_t i = Home(tag);; i = (i + 1) & mask) {
        const std::uint32_t slot = m_index[i];
        if (slot == kNone || At(slot).tag == tag) return slot;
    }
}

void VisitTracker::GrowIndex() {
    // m_indexBits must be set before any call to Home, which depends on it. Every home moves when
    // the size changes, so the index is rebuilt from the live slots rather than copied.
    m_indexBits = m_index.empty() ? 4 : m_indexBits + 1;
    m_index.assign(std::size_t{1} << m_indexBits, kNone);
    const std::size_t mask = m_index.size() - 1;
    for (std::uint32_t slot = 0; slot < m_slots; ++slot) {
        if ((At(slot).bits & kLive) == 0) continue;
        std::size_t i = Home(At(slot).tag);
        while (m_index[i] != kNone) i = (i + 1) & mask;
        m_index[i] = slot;
    }
}

std::uint32_t VisitTracker::Open(std::int64_t tag) {
    // Counts the visit about to open: 16 entries hold 11 visits, and the twelfth (120 > 112)
    // doubles the index first. Growing before the slot goes live also keeps the rebuild from
    // entering it once and the code below a second time.
    if (10 * (m_openCount + 1) > 7 * m_index.size()) GrowIndex();
    std::uint32_t slot = m_free;
    if (slot != kNone) {
        m_free = At(slot).next;
    } else {
        // Slots come in fixed chunks that do not move, so a Slot reference stays valid when
        // another chunk is added.
        if ((m_slots >> kChunkShift) == m_chunks.size()) {
            m_chunks.push_back(std::make_unique<Slot[]>(std::size_t{1} << kChunkShift));
        }
        slot = m_slots++;
    }
    Slot& s = At(slot);
    // Wipes what an earlier visit left in the slot, chain link and flags included.
    s = Slot{};
    s.tag = tag;
    s.bits = kLive;
    const std::size_t mask = m_index.size() - 1;
    std::size_t i = Home(tag);
    while (m_index[i] != kNone) i = (i + 1) & mask;
    m_index[i] = slot;
    ++m_openCount;
    Append(slot);
    return slot;
}

// The caller must have copied the visit out before this. The tag stays in the slot, since the
// index removal below and the take calls still look it up there.
void VisitTracker::Close(std::uint32_t slot) {
    Unlink(slot);
    Slot& s = At(slot);
    if ((s.bits & kWide) != 0) m_wide.erase(slot);
    s.bits = 0;
    --m_openCount;
    // Out of the index, shifting back the entries after it that may sit there (linear
    // probing without tombstones).
    const std::size_t mask = m_index.size() - 1;
    std::size_t hole = Home(s.tag);
    while (m_index[hole] != slot) hole = (hole + 1) & mask;
    for (std::size_t i = (hole + 1) & mask; m_index[i] != kNone; i = (i + 1) & mask) {
        // With the hole at 3, an entry at 5 whose home is 3 moves (2 >= 2), while one whose home
        // is 4 stays (1 < 2), as a probe from 4 would never reach 3. The mask keeps the distances
        // right when a run wraps past the end.
        const std::size_t home = Home(At(m_index[i]).tag);
        // It may fill the hole when its home is not within (hole, i].
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            m_index[hole] = m_index[i];
            hole = i;
        }
    }
    m_index[hole] = kNone;
    // With no changed chain and no fresh list, nothing can still name this slot, so it may be
    // reused at once. Otherwise it is retired: reuse would reset nextChanged and cut the chain.
    if (m_changedFirst == kNone && m_fresh.empty()) {
        s.next = m_free;
        m_free = slot;
    } else {
        s.next = kNone;
        if (m_retiredLast == kNone) {
            m_retired = slot;
        } else {
            At(m_retiredLast).next = slot;
        }
        m_retiredLast = slot;
    }
}

void VisitTracker::ReleaseSlots() noexcept {
    if (m_retired == kNone) return;
    // Puts the whole retired list in front of the free list in one step. Callers must first have
    // emptied both the changed chain and m_fresh.
    At(m_retiredLast).next = m_free;
    m_free = m_retired;
    m_retired = m_retiredLast = kNone;
}

void VisitTracker::Unlink(std::uint32_t slot) noexcept {
    // Leaves the slot's own links as they were; Append or Close sets them afterwards.
    Slot& s = At(slot);
    (s.prev == kNone ? m_oldest : At(s.prev).next) = s.next;
    (s.next == kNone ? m_newest : At(s.next).prev) = s.prev;
}

void VisitTracker::Append(std::uint32_t slot) noexcept {
    Slot& s = At(slot);
    s.prev = m_newest;
    s.next = kNone;
    (m_newest == kNone ? m_oldest : At(m_newest).next) = slot;
    m_newest = slot;
}

void VisitTracker::Report(std::int64_t tag, const ClockReading& at, double strength,
                          std::vector<PresenceEvent>& events) {
    if (auto e = m_expected.find(tag); e != m_expected.end()) {
        e->second.heardMonoMs = at.monotonicMs;
        e->second.missing = false;
    }
    std::uint32_t slot = Lookup(tag);
    const bool added = slot == kNone;
    Visit v;
    if (!m_clocksSeen) {
        m_clocksSeen = true;
        // The offset is taken once and then kept, because the skews already packed in slots are
        // relative to it. It must be set before the first Store.
        m_monoMinusWallMs = at.monotonicMs - at.wallMs;
    }
    if (added) {
        slot = Open(tag);
        v.tag = tag;
        v.arrivedMs = at.wallMs;
        v.strengthMin = strength;
        v.strengthMax = strength;
        At(slot).arrivedMs = at.wallMs;
        m_fresh.push_back(slot);
    } else {
        v = Load(slot);
        v.strengthMin = std::min(v.strengthMin, strength);
        v.strengthMax = std::max(v.strengthMax, strength);
        // Moving the slot to the new end keeps the list ordered by last report, which is what lets
        // Tick stop early.
        if (m_newest != slot) {
            Unlink(slot);
            Append(slot);
        }
    }
    v.lastMs = at.wallMs;
    v.reports += 1;
    v.strengthSum += strength;
    // An unheard mark loaded above is written back here, so it outlasts later reports of the same
    // visit.
    Store(slot, v, at.monotonicMs);
    MarkChanged(slot);
    if (added) {
        events.push_back({PresenceKind::Arrived, tag, at.wallMs, v});
    }
}

void VisitTracker::Tick(const ClockReading& now, std::vector<PresenceEvent>& events) {
    // While the link is out, silence says nothing about the tags, so none departs or goes missing.
    if (m_linkOut) {
        return;
    }
    while (m_oldest != kNone) {
        const std::uint32_t slot = m_oldest;
        // The oldest comes first, so the first visit still young enough ends the search. Ages use
        // the monotonic clock, so setting the wall clock ends no visit; a silence of exactly
        // awayAfterMs does not end one either.
        if (now.monotonicMs - AgeBase(LastMonoMs(slot)) <= m_options.awayAfterMs) {
            break;
        }
        Visit v = Load(slot);
        v.end = VisitEnd::Away;
        // The departure is dated to the last report, not to the tick that noticed it.
        events.push_back({PresenceKind::Departed, v.tag, v.lastMs, v});
        if (m_expected.count(v.tag) != 0) {
            m_lastVisit[v.tag] = v;
        }
        m_ended.push_back(v);
        Close(slot);
    }
    // Runs after the departures, so a visit ended in this same tick can already go with its tag's
    // Missing event. The flag limits this to one event for each silence, until Report clears it.
    for (auto& [tag, expected] : m_expected) {
        if (expected.missing ||
            now.monotonicMs - AgeBase(expected.heardMonoMs) <= m_options.missingAfterMs) {
            continue;
        }
        expected.missing = true;
        PresenceEvent event{PresenceKind::Missing, tag, now.wallMs, {}};
        event.visit.tag = tag;
        if (auto last = m_lastVisit.find(tag); last != m_lastVisit.end()) {
            event.visit = last->second;
        }
        events.push_back(event);
    }
}

void VisitTracker::LinkLost(const ClockReading& /*at*/) {
    if (m_linkOut) {
        return;
    }
    m_linkOut = true;
    for (std::uint32_t slot = m_oldest; slot != kNone; slot = At(slot).next) {
        Slot& s = At(slot);
        // A visit marked by an earlier loss is already in that state, so it does not count as
        // changed again.
        if ((s.bits & kUnheard) == 0) {
            s.bits |= kUnheard;
            MarkChanged(slot);
        }
    }
}

void VisitTracker::LinkRestored(const ClockReading& at) {
    if (!m_linkOut) {
        return;
    }
    m_linkOut = false;
    m_ageFromMonoMs = at.monotonicMs;
}

void VisitTracker::CloseAll(std::vector<PresenceEvent>& events) {
    // Reads the list without calling Close, which would overwrite the links being followed. The
    // ended visits stay in m_ended for the next take.
    for (std::uint32_t slot = m_oldest; slot != kNone; slot = At(slot).next) {
        Visit v = Load(slot);
        v.end = VisitEnd::Stop;
        events.push_back({PresenceKind::Departed, v.tag, v.lastMs, v});
        m_ended.push_back(v);
    }
    // Every slot is free again, in order, so that the next visits fill the first chunks.
    m_free = kNone;
    // Goes from the last slot to the first, so slot 0 ends up at the head of the free list.
    // Clearing the chain and m_fresh below is what makes immediate reuse of all slots possible.
    for (std::uint32_t slot = m_slots; slot-- > 0;) {
        At(slot).bits = 0;
        At(slot).next = m_free;
        m_free = slot;
    }
    std::fill(m_index.begin(), m_index.end(), kNone);
    m_wide.clear();
    m_oldest = m_newest = m_retired = m_retiredLast = kNone;
    m_openCount = 0;
    m_changedFirst = m_changedLast = kNone;
    m_fresh.clear();
}

void VisitTracker::SetExpected(const std::vector<std::int64_t>& tags, const ClockReading& now) {
    std::unordered_map<std::int64_t, Expected> next;
    for (const std::int64_t tag : tags) {
        // A tag that stays expected keeps its hearing time and missing flag, so setting the same
        // list again raises no second event. A new tag counts from its open visit's last report,
        // or from now if it has none. A tag listed twice is entered once.
        if (auto old = m_expected.find(tag); old != m_expected.end()) {
            next.emplace(tag, old->second);
        } else if (const std::uint32_t slot = Lookup(tag); slot != kNone) {
            next.emplace(tag, Expected{LastMonoMs(slot), false});
        } else {
            next.emplace(tag, Expected{now.monotonicMs, false});
        }
    }
    m_expected = std::move(next);
    std::erase_if(m_lastVisit, [this](const auto& kv) { return m_expected.count(kv.first) == 0; });
}

void VisitTracker::TakeChanged(std::vector<Visit>& out, bool grown) {
    if (grown) {
        TakeAll(&out);
        return;
    }
    out.insert(out.end(), m_ended.begin(), m_ended.end());
    m_ended.clear();
    // Only the visits never handed out: the changed ones wait for a call with growth,
    // untouched (with many tags they are thousands, and most calls are without).
    for (const std::uint32_t entry : m_fresh) {
        // An entry whose visit ended names its tag's later visit, as the tag came back.
        const std::uint32_t slot = (At(entry).bits & kLive) != 0 ? entry : Lookup(At(entry).tag);
        // A tag that arrived, left and came back since the last call has two entries here, both
        // leading to its present visit; kTaken lets only the first hand it out.
        if (slot == kNone || (At(slot).bits & kTaken) != 0) continue;
        // It stays in the changed chain: skipped there unless it grows.
        At(slot).bits = (At(slot).bits & ~kChanged) | kTaken;
        out.push_back(Load(slot));
    }
    m_fresh.clear();
    if (m_changedFirst == kNone) ReleaseSlots();
}

void VisitTracker::ForgetChanged() {
    TakeAll(nullptr);
}

void VisitTracker::TakeAll(std::vector<Visit>* out) {
    // Ended ones first: a tag that left and came back within one call ends its old visit
    // before the new one begins.
    if (out != nullptr) out->insert(out->end(), m_ended.begin(), m_ended.end());
    m_ended.clear();
    for (std::uint32_t entry = m_changedFirst; entry != kNone;) {
        // Read before the entry is handled, and still intact for ended visits because their slots
        // are not reused until ReleaseSlots at the end.
        const std::uint32_t next = At(entry).nextChanged;
        At(entry).bits &= ~kInChain;
        const std::uint32_t slot = (At(entry).bits & kLive) != 0 ? entry : Lookup(At(entry).tag);
        // An ended entry and the later visit's own entry can lead to the same slot. The first
        // clears kChanged, so the visit is handed out once.
        if (slot != kNone && (At(slot).bits & kChanged) != 0) {
            At(slot).bits = (At(slot).bits & ~kChanged) | kTaken;
            if (out != nullptr) out->push_back(Load(slot));
        }
        entry = next;
    }
    m_changedFirst = m_changedLast = kNone;
    m_fresh.clear();
    ReleaseSlots();
}

std::optional<Visit> VisitTracker::Find(std::int64_t tag) const {
    const std::uint32_t slot = Lookup(tag);
    if (slot == kNone) return std::nullopt;
    return Load(slot);
}

}  // namespace veltora
