#pragma once
// The Raw view: the last lines the reader sent, as they came, each marked accepted or
// dropped and why, so that a reader set up differently from what the monitor reads (spaces
// for commas, another line end, another speed) can be seen for what it sends.

#include <QAbstractTableModel>
#include <QString>
#include <QVector>
#include <QWidget>
#include <cstdint>

#include "intake/raw_lines.h"

class QCheckBox;
class QLabel;
class QTableView;

namespace veltora {

// The rows of a Raw view: a copy of the lines taken at Refresh, so the table holds still
// between refreshes whatever the ring does meanwhile.
class RawLinesModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Number, Text, Verdict, ColumnCount };

    explicit RawLinesModel(QObject* parent = nullptr);

    // Copies `lines`: every line held, oldest first, then the one being received if it has
    // begun. A line cut at RawLines::kKeptBytes says so and gives its whole length.
    void Refresh(const RawLines& lines);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    struct Row {
        std::int64_t number;  // the line's number since the start, from 1
        QString text;
        QString verdict;
        bool accepted;
    };
    QVector<Row> m_rows;
};

// A small window of its own, not modal. It reads the intake's lines when told to refresh
// (after a receive tick), at most twice a second, and not while "Hold" is checked.
class RawView final : public QWidget {
    Q_OBJECT
public:
    static constexpr std::int64_t kRefreshMs = 500;

    // `lines` must outlive the view.
    explicit RawView(const RawLines& lines, QWidget* parent = nullptr);

    // After a receive tick at `nowMs` (monotonic): takes the lines again when the view is
    // shown, not held, something changed and kRefreshMs have passed since the last time.
    void OnReceived(std::int64_t nowMs, std::int64_t droppedReports);
    // Takes the lines again now (also while held).
    void Refresh(std::int64_t droppedReports);

    RawLinesModel* Model() const noexcept { return m_model; }
    QTableView* Table() const noexcept { return m_grdLines; }

private:
    const RawLines& m_lines;
    RawLinesModel* m_model = nullptr;
    QTableView* m_grdLines = nullptr;
    QLabel* m_lblCounts = nullptr;
    QCheckBox* m_chkHold = nullptr;
    std::int64_t m_shownEnded = -1;
    std::int64_t m_shownCurrent = -1;
    std::int64_t m_shownDropped = -1;
    std::int64_t m_refreshedMs = 0;
    bool m_refreshed = false;
};

}  // namespace veltora
