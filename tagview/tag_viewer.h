#pragma once
// Opens the tag view on demand over a session's tag table and sample history. The view is
// made the first time it is asked for, so the main window starts as fast as without it.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "intake/clock.h"
#include "intake/packet_intake.h"
#include "session/tag_history.h"
#include "visits/visit_tracker.h"

namespace veltora {

class TagNames;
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
    // The names the view's Name column shows (nullptr: none); must outlive the viewer.
    void SetNames(const TagNames* names);
    // The names were read again: an open view shows them.
    void OnNamesChanged();

    // Where the History tab finds the monitor's own history when the view is shown (the
    // writer may start after the view was made): a path, or empty for none.
    void SetOwnHistory(std::function<QString()> ownHistory);
    // The time after which a named tag heard in this run is listed as missing.
    void SetMissingAfterMs(std::int64_t ms);
    // Shows the view at its History tab and asks for another history file to open
    // read-only.
    void OpenHistory();

    TagView* View() const noexcept { return m_view.get(); }
    const TagHistory& History() const noexcept { return m_history; }

signals:
    // The view's "Raw lines…" was pressed.
    void rawLinesAsked();

private:
    const PacketIntake& m_intake;
    const TagHistory& m_history;
    Clock& m_clock;
    const TagNames* m_names = nullptr;
    std::function<QString()> m_ownHistory;
    bool m_otherHistory = false;
    std::int64_t m_missingAfterMs =
        kDefaultMissingAfterSeconds * 1000;  // the user opened another file: keep it
    std::unique_ptr<TagView> m_view;
};

}  // namespace veltora
