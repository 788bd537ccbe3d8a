/*
 * Shows the received lines in a table, by way of a copy held in the model. OnReceived decides
 * after a tick whether what is shown is out of date; Refresh then has the model copy and format
 * the lines, rewrites the counts and records the figures shown. The next OnReceived compares
 * against those records, so a figure tested there must also be recorded in Refresh.
 */
#include "window/raw_view.h"

#include <QCheckBox>
#include <QColor>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>

namespace veltora {
namespace {

QString Ascii(const std::string& text) {
    // Latin-1 gives one character for each byte, so no input fails to decode, and the explicit
    // size carries the text past a zero byte.
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

RawLinesModel::RawLinesModel(QObject* parent) : QAbstractTableModel(parent) {}

void RawLinesModel::Refresh(const RawLines& lines) {
    // A full reset, since a row may stand for another line each time; the view loses its selection
    // with it.
    beginResetModel();
    m_rows.clear();
    const std::size_t held = lines.size();
    const RawLines::Line current = lines.Current();
    m_rows.reserve(static_cast<qsizetype>(held + 1));
    const auto add = [this](const RawLines::Line& line, std::int64_t number) {
        QString text = Ascii(EscapeLine(line.bytes));
        // The length counts the whole line, the bytes only what was kept: 900 received with 256
        // kept adds "(900 bytes)".
        if (line.length > static_cast<std::int64_t>(line.bytes.size()))
            text += QStringLiteral(" \u2026 (%1 bytes)").arg(line.length);
        m_rows.push_back({number, text, Ascii(VerdictText(line)),
                          line.verdict.verdict == LineVerdict::Accepted});
    };
    // With 1200 lines ended and 500 held, the rows run from 701 to 1200, and a line still coming
    // in is 1201.
    const std::int64_t first = lines.Ended() - static_cast<std::int64_t>(held) + 1;
    for (std::size_t i = 0; i < held; ++i) add(lines.At(i), first + static_cast<std::int64_t>(i));
    if (current.length > 0) add(current, lines.Ended() + 1);
    endResetModel();
}

int RawLinesModel::rowCount(const QModelIndex& parent) const {
    // A table's cells have no children, so a valid parent must give 0 here and in columnCount.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int RawLinesModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant RawLinesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size()) return {};
    const Row& row = m_rows[index.row()];
    // The tool tip repeats the cell's text, for cells too narrow to show it whole.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
            case Number:
                return QString::number(row.number);
            case Text:
                return row.text;
            case Verdict:
                return row.verdict;
            default:
                return {};
        }
    }
    if (role == Qt::TextAlignmentRole && index.column() == Number)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    if (role == Qt::ForegroundRole && index.column() == Verdict && !row.accepted)
        return QColor(Qt::darkRed);
    return {};
}

QVariant RawLinesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case Number:
            return QStringLiteral("Line");
        case Text:
            return QStringLiteral("As received");
        case Verdict:
            return QStringLiteral("What became of it");
        default:
            return {};
    }
}

RawView::RawView(const RawLines& lines, QWidget* parent)
    : QWidget(parent, Qt::Window), m_lines(lines) {
    setObjectName(QStringLiteral("frmRaw"));
    setWindowTitle(QStringLiteral("Veltora \u2013 Raw lines"));
    m_model = new RawLinesModel(this);
    m_grdLines = new QTableView(this);
    m_grdLines->setObjectName(QStringLiteral("grdLines"));
    // Set before the column modes below, which need the columns to exist.
    m_grdLines->setModel(m_model);
    m_grdLines->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_grdLines->verticalHeader()->hide();
    m_grdLines->setWordWrap(false);
    m_grdLines->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grdLines->horizontalHeader()->setSectionResizeMode(RawLinesModel::Number,
                                                         QHeaderView::ResizeToContents);
    m_grdLines->horizontalHeader()->setSectionResizeMode(RawLinesModel::Text,
                                                         QHeaderView::Interactive);
    m_grdLines->horizontalHeader()->setStretchLastSection(true);
    // Rows of one height: 501 rows measured one by one at every refresh would cost more
    // than the lines themselves.
    m_grdLines->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Measured after setFont above; the other way round, the rows would get the height of the
    // former font.
    m_grdLines->verticalHeader()->setDefaultSectionSize(m_grdLines->fontMetrics().height() + 4);

    m_lblCounts = new QLabel(this);
    m_lblCounts->setObjectName(QStringLiteral("lblRawCounts"));
    m_lblCounts->setTextFormat(Qt::PlainText);
    // Two lines, whatever the figures: its size must not make the window lay itself out.
    m_lblCounts->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_lblCounts->setMinimumHeight(2 * m_lblCounts->fontMetrics().lineSpacing());
    m_chkHold = new QCheckBox(QStringLiteral("&Hold"), this);
    m_chkHold->setObjectName(QStringLiteral("chkHold"));
    m_chkHold->setToolTip(QStringLiteral("Keeps the lines shown still, to read them"));
    connect(m_chkHold, &QCheckBox::toggled, this, [this](bool held) {
        // No line count is -1, so the next tick finds a difference even if nothing came in during
        // the hold.
        if (!held) m_shownEnded = -1;  // taken again at the next tick
    });

    auto* bottom = new QHBoxLayout();
    bottom->addWidget(m_lblCounts, 1);
    bottom->addWidget(m_chkHold);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_grdLines, 1);
    layout->addLayout(bottom);

    const QFontMetrics fm(m_grdLines->font());
    m_grdLines->setColumnWidth(RawLinesModel::Text, fm.horizontalAdvance(QLatin1Char('x')) * 48);
    resize(fm.horizontalAdvance(QLatin1Char('x')) * 100, fm.height() * 30);
    // Fills the counts at once but leaves m_refreshed false, so the first tick need not wait out
    // the interval.
    Refresh(0);
}

void RawView::OnReceived(std::int64_t nowMs, std::int64_t droppedReports) {
    // The records stay as they were while hidden, so the first tick after showing catches up.
    if (!isVisible() || m_chkHold->isChecked()) return;
    // After a refresh at 1000 ms, a tick at 1499 is passed over and one at 1500 is not. Without
    // m_refreshed, a clock starting near 0 would hold back the first one.
    if (m_refreshed && nowMs - m_refreshedMs < kRefreshMs) return;
    // The current line's length is compared as well, so a line that grows without ending is still
    // shown growing.
    if (m_lines.Ended() == m_shownEnded && m_lines.Current().length == m_shownCurrent &&
        droppedReports == m_shownDropped)
        return;
    // Set here and not in Refresh: a direct call to that does not put off the next tick's refresh.
    m_refreshedMs = nowMs;
    m_refreshed = true;
    Refresh(droppedReports);
}

void RawView::Refresh(std::int64_t droppedReports) {
    QScrollBar* bar = m_grdLines->verticalScrollBar();
    // Following the newest line unless the user scrolled away from it.
    const bool atEnd = bar->value() == bar->maximum();
    // Read before the model's reset, which can move the bar. When every row fits, value and
    // maximum are equal, which counts as being at the end.
    const int kept = bar->value();
    m_model->Refresh(m_lines);
    m_shownEnded = m_lines.Ended();
    m_shownCurrent = m_lines.Current().length;
    m_shownDropped = droppedReports;
    // Chained calls will do here, as every argument is a number and cannot bring in a "%" marker
    // of its own.
    m_lblCounts->setText(QStringLiteral("Dropped since Open: %1 reports without four fields, "
                                        "%2 lines without \"RX: \".\nThe last %3 of %4 lines "
                                        "received (%5 at most), each cut at %6 bytes.")
                             .arg(droppedReports)
                             .arg(m_lines.NoMarkerLines())
                             .arg(m_lines.size())
                             .arg(m_lines.Ended())
                             .arg(RawLines::kLines)
                             .arg(RawLines::kKeptBytes));
    if (atEnd) {
        m_grdLines->scrollToBottom();
    } else {
        // Keeps the position, not the lines: once old lines drop out of the ring, the same
        // position shows later ones.
        bar->setValue(kept);
    }
}

}  // namespace veltora
