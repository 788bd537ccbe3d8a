#pragma once
// Opens the tag view on demand over a session's tag table and sample history. The view is
// made the first time it is asked for, so the main window starts as fast as without it.

#include <QObject>
#include <memory>

#include "intake/clock.h"
#include "intake/packet_intake.h"
#include "session/tag_history.h"

namespace veltora {

class TagView;

class TagViewer final : public QObject {
    Q_OBJECT
public:
    // Shows `intake`'s tag table and `history` (which the session keeps up to date). All
    // three must outlive the viewer.
    TagViewer(const PacketIntake& intake, const TagHistory& history, Clock& clock,
              QObject* parent = nullptr);
    ~TagViewer() override;

    // Shows the view (made on first use) and brings it to the front.
    void Show();
    // Closes the view if it is open.
    void CloseView();
    // After each tag tick: refreshes an open view.
    void OnTagTick();

    TagView* View() const noexcept { return m_view.get(); }
    const TagHistory& History() const noexcept { return m_history; }

signals:
    // The view's "Raw lines…" was pressed.
    void rawLinesAsked();

private:
    const PacketIntake& m_intake;
    const TagHistory& m_history;
    Clock& m_clock;
    std::unique_ptr<TagView> m_view;
};

}  // namespace veltora
