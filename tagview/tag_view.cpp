#include "tagview/tag_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "tagview/sparkline_delegate.h"
#include "tagview/tag_export.h"
#include "tagview/tag_filter_model.h"
#include "tagview/tag_plot.h"
#include "tagview/tag_table_model.h"

namespace veltora {
namespace {

constexpr int kSpans[] = {1, 10, 60};
const QString kGeometryKey = QStringLiteral("tagView/geometry");
const QString kSplitterKey = QStringLiteral("tagView/splitter");

QString Size(std::size_t bytes) {
    if (bytes < (std::size_t{1} << 20)) {
        return QStringLiteral("%1 KiB").arg((bytes + 1023) / 1024);
    }
    return QStringLiteral("%1 MiB").arg(static_cast<double>(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

// ~/.config/veltora/veltora.conf: named here, so the file does not depend on the names
// the program gives itself elsewhere.
// The table redraws only those of its rows on screen that changed: a dataChanged over more
// than one cell would redraw all of them, and on a busy line nearly every tick changes
// rows all over the table.
class TagTableView final : public QTableView {
public:
    TagTableView(const TagTableModel& model, const QSortFilterProxyModel& proxy, QWidget* parent)
        : QTableView(parent), m_model(model), m_proxy(proxy) {}

protected:
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles) override {
        if (!isVisible()) return;
        const int first = std::max(topLeft.row(), rowAt(0));
        int last = rowAt(viewport()->height() - 1);
        if (last < 0) last = m_proxy.rowCount() - 1;
        last = std::min(last, bottomRight.row());
        for (int row = first; row >= 0 && row <= last; ++row) {
            const QModelIndex shown = m_proxy.index(row, 0);
            if (!m_model.ChangedInLastRefresh(m_proxy.mapToSource(shown).row())) continue;
            const QRect left = visualRect(shown);
            viewport()->update(QRect(0, left.top(), viewport()->width(), left.height()));
        }
        (void)roles;
    }

private:
    const TagTableModel& m_model;
    const QSortFilterProxyModel& m_proxy;
};

QSettings Settings() {
    return QSettings(QStringLiteral("veltora"), QStringLiteral("veltora"));
}

}  // namespace

TagView::TagView(const TagTable& table, const TagHistory& history, Clock& clock, QWidget* parent)
    : QWidget(parent, Qt::Window), m_history(history), m_clock(clock) {
    setObjectName(QStringLiteral("frmTags"));
    setWindowTitle(QStringLiteral("Veltora \u2013 Tags"));
    // The main window is a tool window, which Qt does not count: closing this one must not
    // end the program.
    setAttribute(Qt::WA_QuitOnClose, false);

    m_model = new TagTableModel(table, history, this);
    m_proxy = new TagFilterModel(this);
    m_proxy->setSourceModel(m_model);

    m_txtFilter = new QLineEdit(this);
    m_txtFilter->setObjectName(QStringLiteral("txtFilter"));
    m_txtFilter->setPlaceholderText(QStringLiteral("Tag ID contains\u2026"));
    m_txtFilter->setClearButtonEnabled(true);
    connect(m_txtFilter, &QLineEdit::textChanged, m_proxy, &TagFilterModel::SetTagFilter);

    m_chkActiveOnly = new QCheckBox(QStringLiteral("Active only"), this);
    m_chkActiveOnly->setObjectName(QStringLiteral("chkActiveOnly"));
    connect(m_chkActiveOnly, &QCheckBox::toggled, m_proxy, &TagFilterModel::SetActiveOnly);

    m_cboSpan = new QComboBox(this);
    m_cboSpan->setObjectName(QStringLiteral("cboSpan"));
    m_cboSpan->addItem(QStringLiteral("Last minute"), 1);
    m_cboSpan->addItem(QStringLiteral("Last 10 minutes"), 10);
    m_cboSpan->addItem(QStringLiteral("Last 60 minutes"), 60);
    m_cboSpan->setCurrentIndex(1);
    connect(m_cboSpan, &QComboBox::currentIndexChanged, this,
            [this](int i) { SetSpanMinutes(m_cboSpan->itemData(i).toInt()); });

    m_cmdPause = new QPushButton(QStringLiteral("Pause"), this);
    m_cmdPause->setObjectName(QStringLiteral("cmdPause"));
    m_cmdPause->setCheckable(true);
    m_cmdPause->setAutoDefault(false);
    connect(m_cmdPause, &QPushButton::toggled, this, [this](bool paused) {
        if (!paused) RefreshPlot();
    });

    m_cmdExport = new QPushButton(QStringLiteral("Export history\u2026"), this);
    m_cmdExport->setObjectName(QStringLiteral("cmdExport"));
    m_cmdExport->setAutoDefault(false);
    connect(m_cmdExport, &QPushButton::clicked, this, &TagView::AskAndExport);

    m_grdTags = new TagTableView(*m_model, *m_proxy, this);
    m_grdTags->setObjectName(QStringLiteral("grdTags"));
    m_grdTags->setModel(m_proxy);
    m_grdTags->setSortingEnabled(true);
    m_grdTags->sortByColumn(TagTableModel::TagId, Qt::AscendingOrder);
    m_grdTags->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grdTags->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_grdTags->setAlternatingRowColors(true);
    m_grdTags->setWordWrap(false);
    m_grdTags->verticalHeader()->hide();
    m_grdTags->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_grdTags->verticalHeader()->setDefaultSectionSize(m_grdTags->fontMetrics().height() + 6);
    m_grdTags->horizontalHeader()->setStretchLastSection(true);
    m_grdTags->setItemDelegate(new TextCellDelegate(m_grdTags));
    m_grdTags->setItemDelegateForColumn(TagTableModel::Recent, new SparklineDelegate(m_grdTags));
    // Widths from the header and the widest values expected, never from the rows: sizing to
    // contents would measure every row on every update.
    const QFontMetrics fm = m_grdTags->fontMetrics();
    const auto widthFor = [&](const QString& sample) { return fm.horizontalAdvance(sample) + 16; };
    const QString samples[TagTableModel::ColumnCount] = {QStringLiteral("0000000000000"),
                                                         QStringLiteral("Front door keys"),
                                                         QStringLiteral("active"),
                                                         QStringLiteral("Strength"),
                                                         QStringLiteral("Average"),
                                                         QStringLiteral("0000000000"),
                                                         QStringLiteral("0000000000"),
                                                         QStringLiteral("-32768"),
                                                         QStringLiteral("2026-01-01 00:00:00"),
                                                         QStringLiteral("2026-01-01 00:00:00"),
                                                         QStringLiteral("Reports 00"),
                                                         QStringLiteral("Frames skipped"),
                                                         QStringLiteral("Times quiet")};
    for (int c = 0; c < TagTableModel::ColumnCount; ++c) {
        const int header = widthFor(m_model->headerData(c, Qt::Horizontal).toString()) + 16;
        m_grdTags->setColumnWidth(c, std::max(header, widthFor(samples[c])));
    }
    connect(m_grdTags->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { RefreshPlot(); });

    // Ctrl+C on the table copies its selected rows. (Ctrl+W, which closes this window only,
    // is the main window's, for every window of the program.)
    auto* copy = new QShortcut(QKeySequence::Copy, m_grdTags, nullptr, nullptr, Qt::WidgetShortcut);
    connect(copy, &QShortcut::activated, this, &TagView::CopySelection);

    m_plot = new TagPlot(this);
    m_plot->setObjectName(QStringLiteral("pltStrength"));
    m_plot->setMinimumHeight(160);

    m_splTags = new QSplitter(Qt::Vertical, this);
    m_splTags->setObjectName(QStringLiteral("splTags"));
    m_splTags->addWidget(m_grdTags);
    m_splTags->addWidget(m_plot);
    m_splTags->setChildrenCollapsible(false);
    m_splTags->setStretchFactor(0, 1);
    m_splTags->setStretchFactor(1, 1);
    m_splTags->setSizes({380, 320});

    m_lblHistory = new QLabel(this);
    m_lblHistory->setObjectName(QStringLiteral("lblHistory"));
    m_lblHistory->setTextFormat(Qt::PlainText);
    // Its text changes on every tick: its size must not make the window lay itself out.
    m_lblHistory->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_lblHistory->setMinimumHeight(m_lblHistory->fontMetrics().height());

    auto* top = new QHBoxLayout();
    top->addWidget(m_txtFilter, 1);
    top->addWidget(m_chkActiveOnly);
    top->addStretch(1);
    auto* spanLabel = new QLabel(QStringLiteral("&Plot:"), this);
    spanLabel->setBuddy(m_cboSpan);
    top->addWidget(spanLabel);
    top->addWidget(m_cboSpan);
    top->addWidget(m_cmdPause);
    top->addWidget(m_cmdExport);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_splTags, 1);
    layout->addWidget(m_lblHistory);

    resize(1040, 760);
    QSettings settings = Settings();
    restoreGeometry(settings.value(kGeometryKey).toByteArray());
    m_splTags->restoreState(settings.value(kSplitterKey).toByteArray());
    RefreshNotice();
}

TagView::~TagView() = default;

void TagView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Nothing is updated while hidden: catch up at once.
    m_model->Refresh();
    RefreshPlot();
    RefreshNotice();
}

void TagView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isVisible() && !isMinimized()) {
        m_model->Refresh();
        RefreshPlot();
        RefreshNotice();
    }
}

void TagView::closeEvent(QCloseEvent* event) {
    QSettings settings = Settings();
    settings.setValue(kGeometryKey, saveGeometry());
    settings.setValue(kSplitterKey, m_splTags->saveState());
    event->accept();
}

void TagView::Refresh() {
    if (!isVisible() || isMinimized()) return;
    m_model->Refresh();
    // The plot moves on by a pixel in (span / its width): no sooner is drawing it worth it.
    const std::int64_t now = m_clock.Now().monotonicMs;
    const std::int64_t pixelMs =
        std::int64_t{m_spanMinutes} * 60 * 1000 / std::max(1, m_plot->width());
    if (now - m_plottedAtMs >= pixelMs) RefreshPlot();
    RefreshNotice();
}

void TagView::SetNames(const TagNames* names) {
    m_model->SetNames(names);
}

void TagView::SetSpanMinutes(int minutes) {
    if (std::find(std::begin(kSpans), std::end(kSpans), minutes) == std::end(kSpans)) return;
    m_spanMinutes = minutes;
    const int i = m_cboSpan->findData(minutes);
    if (i != m_cboSpan->currentIndex()) m_cboSpan->setCurrentIndex(i);
    RefreshPlot();
}

std::vector<std::size_t> TagView::SelectedTags() const {
    QModelIndexList rows = m_grdTags->selectionModel()->selectedRows(TagTableModel::TagId);
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    std::vector<std::size_t> tags;
    for (const QModelIndex& row : rows) {
        const QVariant index = row.data(TagTableModel::HistoryIndexRole);
        if (index.isValid()) tags.push_back(static_cast<std::size_t>(index.toULongLong()));
    }
    return tags;
}

std::vector<std::size_t> TagView::PlottedTags() {
    std::vector<std::size_t> tags = SelectedTags();
    if (!tags.empty()) {
        m_recent.clear();
        if (tags.size() > static_cast<std::size_t>(kMostPlotted)) tags.resize(kMostPlotted);
        return tags;
    }
    const bool anyQuiet = std::any_of(m_recent.begin(), m_recent.end(), [this](std::size_t tag) {
        return m_history.Stats(tag).quiet;
    });
    const std::size_t want = std::min<std::size_t>(m_history.TagCount(), kPlottedWhenNoneSelected);
    if (anyQuiet || m_recent.size() < want) m_recent = RecentlyHeard(m_history);
    return m_recent;
}

void TagView::RefreshPlot() {
    // Drawn only while it can be seen, and held still while paused.
    if (!m_plot->isVisible() || m_plot->height() == 0 || m_cmdPause->isChecked()) return;
    // The time axis moves on in steps of a sixth of the span rather than on every tick:
    // new labels cost more than all the lines.
    const std::int64_t span = std::int64_t{m_spanMinutes} * 60 * 1000;
    const std::int64_t step = span / 6;
    const std::int64_t now = m_clock.Now().wallMs;
    const std::int64_t to = (now >= 0 ? now / step + 1 : -((-now) / step)) * step;
    const std::int64_t from = to - span;
    m_plot->Show(BuildPlotLines(m_history, PlottedTags(), from, to), from, to);
    m_plottedAtMs = m_clock.Now().monotonicMs;
}

void TagView::RefreshNotice() {
    const QLocale c = QLocale::c();
    QString notice = QStringLiteral("History: %1 samples in %2 of %3, kept for %4 minutes")
                         .arg(c.toString(static_cast<qulonglong>(m_history.Samples())),
                              Size(m_history.RingBytes()), Size(m_history.Limits().memoryBytes))
                         .arg(m_history.Limits().maxAgeMs / 60000);
    QStringList dropped;
    if (m_history.DroppedByTagLimit() > 0) {
        dropped << QStringLiteral("%1 oldest over the limit of %2 a tag")
                       .arg(c.toString(static_cast<qulonglong>(m_history.DroppedByTagLimit())),
                            c.toString(static_cast<qulonglong>(m_history.Limits().samplesPerTag)));
    }
    if (m_history.DroppedByMemoryLimit() > 0) {
        dropped << QStringLiteral("%1 oldest over the memory limit")
                       .arg(c.toString(static_cast<qulonglong>(m_history.DroppedByMemoryLimit())));
    }
    if (!dropped.isEmpty())
        notice += QStringLiteral(". Dropped: ") + dropped.join(QStringLiteral(", "));
    if (notice != m_lblHistory->text()) m_lblHistory->setText(notice);
}

QString TagView::SelectedRowsText() const {
    QModelIndexList rows = m_grdTags->selectionModel()->selectedRows();
    if (rows.isEmpty()) return {};
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QStringList lines;
    QStringList cells;
    for (int c = 0; c < TagTableModel::ColumnCount; ++c) {
        cells << m_proxy->headerData(c, Qt::Horizontal).toString();
    }
    lines << cells.join(QLatin1Char('\t'));
    for (const QModelIndex& row : rows) {
        cells.clear();
        for (int c = 0; c < TagTableModel::ColumnCount; ++c) {
            cells << m_proxy->index(row.row(), c).data().toString();
        }
        lines << cells.join(QLatin1Char('\t'));
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void TagView::CopySelection() {
    const QString text = SelectedRowsText();
    if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

QString TagView::ExportTo(const QString& path) {
    const QString failure = ExportHistoryCsv(m_history, SelectedTags(), path);
    if (!failure.isEmpty()) {
        const QString message = QStringLiteral("Could not write %1: %2").arg(path, failure);
        auto* box =
            new QMessageBox(QMessageBox::Warning, windowTitle(), message, QMessageBox::Ok, this);
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        emit exportFailed(message);
        return message;
    }
    return {};
}

void TagView::AskAndExport() {
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Export history"), QStringLiteral("tag-history.csv"),
        QStringLiteral("CSV files (*.csv);;All files (*)"));
    if (!path.isEmpty()) ExportTo(path);
}

}  // namespace veltora
