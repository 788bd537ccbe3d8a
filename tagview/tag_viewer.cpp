/*
 * Puts a tag window on screen when first asked and reuses it for later requests. The names and the
 * missing-after time are stored here, so they can arrive before the window exists; Show hands them
 * over at creation, and later changes go straight through. Ticks and close requests do nothing
 * until a window has been made.
 */
#include "tagview/tag_viewer.h"

#include "tagview/history_panel.h"
#include "tagview/tag_view.h"

namespace veltora {

TagViewer::TagViewer(const PacketIntake& intake, const TagHistory& history, Clock& clock,
                     QObject* parent)
    : QObject(parent), m_intake(intake), m_history(history), m_clock(clock) {}

TagViewer::~TagViewer() = default;

void TagViewer::Show() {
    if (!m_view) {
        m_view = std::make_unique<TagView>(m_intake.rsTags(), m_history, m_clock);
        connect(m_view.get(), &TagView::rawLinesAsked, this, &TagViewer::rawLinesAsked);
        m_view->SetNames(m_names);
        m_view->SetMissingAfterMs(m_missingAfterMs);
    }
    // Asked again on each call; once m_otherHistory is set, nothing here clears it, so the user's
    // file stays.
    if (m_ownHistory && !m_otherHistory) {
        const QString own = m_ownHistory();
        m_view->SetHistoryFile(own, true);
    }
    m_view->show();
    m_view->raise();
    m_view->activateWindow();
}

void TagViewer::CloseView() {
    if (m_view) m_view->close();
}

void TagViewer::OnTagTick() {
    if (m_view) m_view->Refresh();
}

void TagViewer::SetNames(const TagNames* names) {
    m_names = names;
    if (m_view) m_view->SetNames(names);
}

void TagViewer::OnNamesChanged() {
    if (m_view) m_view->SetNames(m_names);
}

}  // namespace veltora

namespace veltora {

void TagViewer::SetOwnHistory(std::function<QString()> ownHistory) {
    m_ownHistory = std::move(ownHistory);
}

void TagViewer::SetMissingAfterMs(std::int64_t ms) {
    m_missingAfterMs = ms;
    if (m_view) m_view->SetMissingAfterMs(ms);
}

void TagViewer::OpenHistory() {
    // Has to run first: it makes m_view, which the lines below use unchecked.
    Show();
    m_view->ShowHistoryTab();
    HistoryPanel* panel = m_view->HistoryTab();
    panel->AskAndOpen();
    if (!panel->Own()) m_otherHistory = true;
}

}  // namespace veltora
