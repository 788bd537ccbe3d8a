#pragma once
// Every row of the tag table, with what the tag history adds, for the tag view's table.
// Refresh() brings it up to date on the tag tick: rows inserted for new tags and
// dataChanged for the rows that changed; never a reset.

#include <QAbstractTableModel>
#include <QVariant>
#include <vector>

#include "session/tag_history.h"
#include "tags/tag_row.h"
#include "tagview/tag_export.h"

namespace veltora {

class TagNames;

class TagTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        TagId,
        Name,  // from the tag names file; blank for a tag it does not name
        State,
        Strength,
        Average,
        Recent,  // the last ten strengths, drawn as a sparkline
        Frame,
        Flags,
        FirstHeard,
        LastHeard,
        Reports,
        FramesSkipped,
        TimesQuiet,
        // Coverage since Open: reports over the frame numbers they span, the longest time
        // between two reports, and field 3's exact lowest, mean and highest.
        FramesReceived,
        LongestSilence,
        Lowest,
        Mean,
        Highest,
        ColumnCount
    };
    enum Role {
        // A value that orders the column: numbers as numbers, times as ms since 1970; a
        // blank cell orders before every value.
        SortRole = Qt::UserRole,
        // Recent only: the samples as a QVariantList of int, oldest first.
        SamplesRole,
        // Any column: true when the row's tag is quiet.
        QuietRole,
        // Any column: the tag's index in the history.
        HistoryIndexRole,
    };

    // Both must outlive the model. The model shows nothing until the first Refresh().
    TagTableModel(const TagTable& table, const TagHistory& history, QObject* parent = nullptr);

    // Reads the table and the history again and tells the views what changed. Call it after
    // the history's NoteTagTick for the same tag tick: a row whose tag's counts are
    // unchanged is taken to be unchanged.
    void Refresh();

    // The names the Name column shows (nullptr: none); tells the views the column changed.
    // `names` must outlive the model.
    void SetNames(const TagNames* names);

    // Whether source row `row` changed (or was added) in the last Refresh().
    bool ChangedInLastRefresh(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // The share of frames received: reports over the frame numbers they span, where a frame
    // number that repeats or goes back starts a new span (so each span is its reports plus
    // the frames skipped within it). 1 with no reports.
    static double FramesReceivedShare(const TagStats& stats) noexcept;

    // "yyyy-MM-dd HH:mm:ss" in local time.
    QString LocalTimeText(std::int64_t wallMs) const;

private:
    struct Row {
        TagRow row;
        std::size_t historyIndex = 0;
        bool hasHistory = false;
        TagStats stats;
        bool operator==(const Row&) const = default;
    };
    Row Read(std::size_t i) const;
    QVariant Display(const Row& row, int column) const;
    QVariant Sort(const Row& row, int column) const;

    const TagTable& m_table;
    const TagHistory& m_history;
    const TagNames* m_names = nullptr;
    std::vector<Row> m_rows;
    std::vector<bool> m_changed;  // by row, from the last Refresh
    mutable IsoTimeWriter m_times;
};

}  // namespace veltora
