#include "tagview/tag_viewer.h"

#include "tagview/tag_view.h"

namespace veltora {

TagViewer::TagViewer(const PacketIntake& intake, const TagHistory& history, Clock& clock,
                     QObject* parent)
    : QObject(parent), m_intake(intake), m_history(history), m_clock(clock) {}

TagViewer::~TagViewer() = default;

void TagViewer::Show() {
    if (!m_view) {
        m_view = std::make_unique<TagView>(m_intake.rsTags(), m_history, m_clock);
        m_view->SetNames(m_names);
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
