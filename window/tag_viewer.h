#pragma once
// Keeps the tag history from the first report on and opens the tag view on demand. The
// view is made the first time it is asked for, so the main window starts as fast as
// without it.

#include <QObject>

#include <memory>

#include "intake/clock.h"
#include "intake/packet_intake.h"
#include "window/tag_history.h"

namespace veltora {

class TagView;

class TagViewer final : public QObject {
    Q_OBJECT
public:
    // Records every report `intake` accepts from now on. `intake` and `clock` must outlive
    // the viewer, and the viewer must be gone before `intake` takes another report.
    TagViewer(PacketIntake& intake, Clock& clock, HistoryLimits limits = {},
              QObject* parent = nullptr);
    ~TagViewer() override;

    // Shows the view (made on first use) and brings it to the front.
    void Show();
    // Closes the view if it is open.
    void CloseView();
    // After each tag tick: counts the tags gone quiet and refreshes an open view.
    void OnTagTick();

    TagView* View() const noexcept { return m_view.get(); }
    const TagHistory& History() const noexcept { return m_history; }

private:
    PacketIntake& m_intake;
    Clock& m_clock;
    TagHistory m_history;
    std::unique_ptr<TagView> m_view;
};

}  // namespace veltora
