#include "site/site_outbox.h"

namespace veltora {

void SiteOutbox::AddMove(std::string payload) {
    if (m_maxMoves == 0) {
        ++m_droppedMoves;
        return;
    }
    if (m_moves.size() >= m_maxMoves) {
        m_moves.pop_front();
        ++m_droppedMoves;
    }
    m_moves.push_back(std::move(payload));
}

void SiteOutbox::MarkPlace(std::int64_t tag, bool soon) {
    const auto [it, added] = m_waiting.try_emplace(tag, soon);
    if (added) {
        (soon ? m_soon : m_late).push_back(tag);
    } else if (soon && !it->second) {
        // Its entry in the late line stays and is passed over once it has gone.
        it->second = true;
        m_soon.push_back(tag);
    }
}

std::optional<SiteOutbox::Item> SiteOutbox::Take() {
    if (!m_moves.empty()) {
        Item item;
        item.move = std::move(m_moves.front());
        m_moves.pop_front();
        return item;
    }
    for (std::deque<std::int64_t>* line : {&m_soon, &m_late}) {
        const bool soonLine = line == &m_soon;
        while (!line->empty()) {
            const std::int64_t tag = line->front();
            line->pop_front();
            const auto it = m_waiting.find(tag);
            // Sent already from the other line, or an upgraded tag's old late entry.
            if (it == m_waiting.end() || it->second != soonLine) continue;
            m_waiting.erase(it);
            Item item;
            item.tag = tag;
            return item;
        }
    }
    return std::nullopt;
}

}  // namespace veltora
