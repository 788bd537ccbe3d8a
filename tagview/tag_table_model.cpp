/*
 * Keeps a copy of the tag table's rows, each joined with its counts from the history, and serves
 * it to Qt views by role. Refresh brings the copy up to date and tells the views what moved;
 * between calls, data answers from the copy, apart from names, which are looked up at each
 * request. Display gives the text for a cell and Sort a typed value for the same cell, so a change
 * to one column usually concerns both.
 */
#include "tagview/tag_table_model.h"

#include <QDateTime>
#include <QStringList>
#include <cmath>
#include <limits>

#include "names/tag_names.h"
#include "tags/strength_value.h"

namespace veltora {
namespace {

// More separate runs of changed rows than this are told as one run: each dataChanged
// costs the sorting proxy and the view a pass of their own.
constexpr std::size_t kMostRuns = 16;

// Indexed by column number, so the order must match the column constants.
const char* const kHeaders[TagTableModel::ColumnCount] = {
    "Tag ID",  "Name",           "State",       "Strength",        "Average",
    "Last 10", "Frame",          "Flags",       "First heard",     "Last heard",
    "Reports", "Frames skipped", "Times quiet", "Frames received", "Longest silence",
    "Lowest",  "Mean",           "Highest"};

// Uses the same writer as the CSV export, so a strength reads alike in both.
QString StrengthCell(double value) {
    char text[kStrengthTextMax];
    return QString::fromLatin1(text, static_cast<qsizetype>(WriteStrength(value, text)));
}

}  // namespace

// The share of frames received among those received or skipped: 95 reports and 5 skipped give
// 0.95. With no reports it is 1.0, which avoids dividing by zero.
double TagTableModel::FramesReceivedShare(const TagStats& stats) noexcept {
    if (stats.reports == 0) return 1.0;
    // Converted before adding, so the sum cannot wrap in the counters' integer type.
    const double spanned =
        static_cast<double>(stats.reports) + static_cast<double>(stats.framesSkipped);
    return static_cast<double>(stats.reports) / spanned;
}

TagTableModel::TagTableModel(const TagTable& table, const TagHistory& history, QObject* parent)
    : QAbstractTableModel(parent), m_table(table), m_history(history) {}

// Append updates the offset cached in m_times, so this changes state although it is const.
QString TagTableModel::LocalTimeText(std::int64_t wallMs) const {
    // Drawn for every row shown on every tick: the export's writer, without a time zone
    // lookup for each time.
    QByteArray iso;
    m_times.Append(wallMs, iso);
    // Position 10 holds the T, and 19 characters end at the seconds: 2026-01-01T13:00:00.250+01:00
    // becomes 2026-01-01 13:00:00. This counts on a four-digit year.
    iso[10] = ' ';
    return QString::fromLatin1(iso.left(19));
}

TagTableModel::Row TagTableModel::Read(std::size_t i) const {
    Row row;
    row.row = ReadTagRow(m_table.Rows()[i]);
    // Rows and history tags are added by the same reports and share their numbering.
    if (i < m_history.TagCount() && m_history.TagId(i) == row.row.tagId) {
        row.historyIndex = i;
        row.hasHistory = true;
    } else if (const std::optional<std::size_t> found = m_history.IndexOf(row.row.tagId)) {
        // Reached when the history has no entry at this place or another tag's; the ID decides,
        // not the position.
        row.historyIndex = *found;
        row.hasHistory = true;
    }
    if (row.hasHistory) row.stats = m_history.Stats(row.historyIndex);
    return row;
}

// Surplus rows go first, then the remaining ones are compared, then new ones are added at the end.
// The order matters because a proxy may read rows back during a signal, so m_rows must already
// agree with what is announced.
void TagTableModel::Refresh() {
    const std::size_t count = m_table.RecordCount();
    if (count < m_rows.size()) {
        // The table was built anew (Open): its rows are gone.
        beginRemoveRows(QModelIndex(), static_cast<int>(count),
                        static_cast<int>(m_rows.size()) - 1);
        // Must stay between the begin and end calls, which let views and proxies adjust their
        // indexes around the change.
        m_rows.resize(count);
        endRemoveRows();
    }

    // Sized for the new count, so it already has places for the rows inserted further down.
    m_changed.assign(count, false);
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first, last] changed
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        // A row changes only by a report or by going quiet, and both show in the tag's
        // counts: rows whose counts stand are not read again.
        const Row& old = m_rows[i];
        // A row without history has no counts to compare, so it is read again each time.
        if (old.hasHistory && old.historyIndex < m_history.TagCount() &&
            m_history.Stats(old.historyIndex) == old.stats) {
            continue;
        }
        Row fresh = Read(i);
        if (fresh == m_rows[i]) continue;
        m_rows[i] = std::move(fresh);
        m_changed[i] = true;
        // Neighbouring rows are joined: changes in rows 3, 4, 5 and 9 give the runs 3 to 5 and 9
        // to 9.
        if (!runs.empty() && runs.back().second + 1 == i) {
            runs.back().second = i;
        } else {
            runs.emplace_back(i, i);
        }
    }
    // The single run also spans unchanged rows, which costs some redrawing, but m_changed still
    // marks just the rows that differ.
    if (runs.size() > kMostRuns) runs = {{runs.front().first, runs.back().second}};
    for (const auto& [first, last] : runs) {
        emit dataChanged(index(static_cast<int>(first), 0),
                         index(static_cast<int>(last), ColumnCount - 1));
    }

    if (count > m_rows.size()) {
        beginInsertRows(QModelIndex(), static_cast<int>(m_rows.size()),
                        static_cast<int>(count) - 1);
        // m_rows grows in step with `i`, so each new row lands at its table index. New rows count
        // as changed too.
        for (std::size_t i = m_rows.size(); i < count; ++i) {
            m_rows.push_back(Read(i));
            m_changed[i] = true;
        }
        endInsertRows();
    }
}

// The pointer is kept, so the object must live as long as it is set here; null blanks the column.
// The signal goes out even for the same pointer, so a repeated call makes views fetch names again.
void TagTableModel::SetNames(const TagNames* names) {
    m_names = names;
    if (!m_rows.empty())
        emit dataChanged(index(0, Name), index(static_cast<int>(m_rows.size()) - 1, Name));
}

// Reflects the latest Refresh alone, since the flags are reset there. Rows out of range count as
// unchanged.
bool TagTableModel::ChangedInLastRefresh(int row) const {
    return row >= 0 && static_cast<std::size_t>(row) < m_changed.size() &&
           m_changed[static_cast<std::size_t>(row)];
}

// The table is flat: a valid parent is a cell, and cells have no children.
int TagTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int TagTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TagTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Vertical headers fall to the base class, which numbers the rows from 1.
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    if (role == Qt::DisplayRole) return QString::fromLatin1(kHeaders[section]);
    return {};
}

QVariant TagTableModel::data(const QModelIndex& index, int role) const {
    // Also rejects rows and columns out of range, which the unchecked m_rows access below depends
    // on.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const Row& row = m_rows[static_cast<std::size_t>(index.row())];
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole:
            return Display(row, column);
        case SortRole:
            return Sort(row, column);
        case Qt::TextAlignmentRole:
            if (column == Name || column == State || column == Recent || column == FirstHeard ||
                column == LastHeard) {
                return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
            }
            return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        case SamplesRole: {
            if (column != Recent) return {};
            QVariantList samples;
            for (std::uint8_t i = 0; i < row.stats.recentCount; ++i)
                samples << int{row.stats.recent[i]};
            return samples;
        }
        case QuietRole:
            return row.row.quiet;
        case HistoryIndexRole:
            // An invalid variant marks a missing history, since 0 is a real index.
            return row.hasHistory ? QVariant(qulonglong{row.historyIndex}) : QVariant();
        default:
            return {};
    }
}

QVariant TagTableModel::Display(const Row& row, int column) const {
    const TagRow& r = row.row;
    const TagStats& s = row.stats;
    switch (column) {
        case TagId:
            return QString::number(r.tagId);
        case Name:
            return m_names ? QString::fromUtf8(m_names->Find(r.tagId)) : QString();
        case State:
            return r.quiet ? QStringLiteral("quiet") : QStringLiteral("active");
        // A quiet tag shows no strength or average; Sort gives such cells kBlank to match.
        case Strength:
            return r.quiet ? QString() : QString::number(r.strength);
        case Average:
            return r.quiet ? QString() : QString::number(r.average);
        case Recent: {
            QStringList parts;
            for (std::uint8_t i = 0; i < s.recentCount; ++i) parts << QString::number(s.recent[i]);
            return parts.join(QLatin1Char(','));
        }
        case Frame:
            return QString::number(r.frame);
        case Flags:
            return QString::number(r.flags);
        case FirstHeard:
            return row.hasHistory ? LocalTimeText(s.firstWallMs) : QString();
        case LastHeard:
            return row.hasHistory ? LocalTimeText(s.lastWallMs) : QString();
        case Reports:
            return QString::number(s.reports);
        case FramesSkipped:
            return QString::number(s.framesSkipped);
        case TimesQuiet:
            return QString::number(s.timesQuiet);
        case FramesReceived:
            // Rounded down to a tenth: 2999 reports and 1 skipped frame make 99.97 %, shown as
            // 99.9 %.
            if (!row.hasHistory) return QString();
            // Never "100.0 %" for a tag that missed a frame.
            return QStringLiteral("%1 %").arg(std::floor(FramesReceivedShare(s) * 1000.0) / 10.0, 0,
                                              'f', 1);
        case LongestSilence:
            if (!row.hasHistory) return QString();
            return QStringLiteral("%1 s").arg(static_cast<double>(s.longestSilenceMs) / 1000.0, 0,
                                              'f', 1);
        case Lowest:
            return row.hasHistory ? StrengthCell(s.strengthMin) : QString();
        case Mean:
            // Guards the division below; Sort uses 0.0 in the same case.
            if (!row.hasHistory || s.reports == 0) return QString();
            return QString::number(s.strengthSum / static_cast<double>(s.reports), 'f', 2);
        case Highest:
            return row.hasHistory ? StrengthCell(s.strengthMax) : QString();
        default:
            return {};
    }
}

// Returns numbers as numbers, so 9 comes before 10, and unrounded, so cells with equal text can
// still be ordered.
QVariant TagTableModel::Sort(const Row& row, int column) const {
    const TagRow& r = row.row;
    const TagStats& s = row.stats;
    // Lies below any real strength, so blank cells come first in ascending order, ahead of -120.
    constexpr qlonglong kBlank = std::numeric_limits<qlonglong>::min();
    switch (column) {
        case TagId:
            return qlonglong{r.tagId};
        case Name:
            return m_names ? QString::fromUtf8(m_names->Find(r.tagId)) : QString();
        case State:
            return r.quiet ? 1 : 0;
        case Strength:
            return r.quiet ? kBlank : qlonglong{r.strength};
        case Average:
            return r.quiet ? kBlank : qlonglong{r.average};
        case Recent:
            // Sorts by the last sample listed. The test for zero keeps the unsigned index from
            // wrapping.
            return s.recentCount == 0 ? kBlank : qlonglong{s.recent[s.recentCount - 1U]};
        case Frame:
            return qlonglong{r.frame};
        case Flags:
            return qlonglong{r.flags};
        case FirstHeard:
            return qlonglong{s.firstWallMs};
        case LastHeard:
            return qlonglong{s.lastWallMs};
        case Reports:
            return qulonglong{s.reports};
        case FramesSkipped:
            return qulonglong{s.framesSkipped};
        case TimesQuiet:
            return qulonglong{s.timesQuiet};
        case FramesReceived:
            // The full share, so 99.91 % and 99.96 % keep their order though both show 99.9 %.
            return FramesReceivedShare(s);
        case LongestSilence:
            return qlonglong{s.longestSilenceMs};
        case Lowest:
            return s.strengthMin;
        case Mean:
            return s.reports == 0 ? 0.0 : s.strengthSum / static_cast<double>(s.reports);
        case Highest:
            return s.strengthMax;
        default:
            return {};
    }
}

}  // namespace veltora
