/*
 * Feeds each packet the intake reports into the tag history whether or not a view exists; the
 * view, once made, reads that same history.
 */
#include "window/tag_viewer.h"

#include "window/tag_view.h"

namespace veltora {

TagViewer::TagViewer(PacketIntake& intake, Clock& clock, HistoryLimits limits, QObject* parent)
    : QObject(parent), m_intake(intake), m_clock(clock), m_history(limits) {
    m_intake.AddPacketObserver([this](const PacketFields& packet, const ClockReading& reading) {
        m_history.Record(packet, reading);
    });
}

TagViewer::~TagViewer() = default;

void TagViewer::Show() {
    // m_view is not reset on close, so a later Show brings back the same view object.
    if (!m_view) m_view = std::make_unique<TagView>(m_intake.rsTags(), m_history, m_clock);
    m_view->show();
    m_view->raise();
    m_view->activateWindow();
}

void TagViewer::CloseView() {
    if (m_view) m_view->close();
}

void TagViewer::OnTagTick() {
    // The history takes the tick first, so the refresh below sees it counted.
    m_history.NoteTagTick(m_intake.rsTags(), m_clock.Now().monotonicMs);
    if (m_view) m_view->Refresh();
}

}  // namespace veltora
