/*
 * Builds the tag window and keeps it current: a filtered, sortable table with its ID column
 * pinned, a strength plot below, a list of named tags that are absent, and a second tab for the
 * history file. On a tick, Refresh settles whether the row order is held, updates the model, then
 * redraws the plot, notice, history panel and absent list as needed. Nothing is drawn while the
 * window is hidden or minimized, so showEvent and changeEvent catch up. The selection feeds both
 * the plot and the export through SelectedTags. The constructor's order matters, since the pinned
 * column copies the table's finished setup.
 */
#include "tagview/tag_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "names/tag_names.h"
#include "tagview/history_panel.h"
#include "tagview/history_worker.h"
#include "tagview/screen_fit.h"
#include "tagview/sparkline_delegate.h"
#include "tagview/tag_export.h"
#include "tagview/tag_filter_model.h"
#include "tagview/tag_plot.h"
#include "tagview/tag_table_model.h"

namespace veltora {
namespace {

// Plot spans in minutes, shortest first: FittingSpanMinutes takes the first that is long enough
// and falls back on the last. The span combo box must hold the same values as item data, or
// findData returns -1 and the box goes blank.
constexpr int kSpans[] = {1, 10, 60};
const QString kGeometryKey = QStringLiteral("tagView/geometry");
const QString kSplitterKey = QStringLiteral("tagView/splitter");

// Below 1 MiB the size is rounded up to whole KiB, so 1 byte shows as 1 KiB and 1536 bytes as 2
// KiB, while 0 stays 0. From 1 MiB on it has one decimal: 1572864 bytes gives 1.5 MiB.
QString Size(std::size_t bytes) {
    if (bytes < (std::size_t{1} << 20)) {
        return QStringLiteral("%1 KiB").arg((bytes + 1023) / 1024);
    }
    return QStringLiteral("%1 MiB").arg(static_cast<double>(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

// The Tag ID column kept in view over the table's left edge while the other columns scroll
// under it: a second view of the same rows and selection showing that column alone, its
// rows scrolled with the table's.
class FrozenColumn final : public QTableView {
public:
    // The table becomes the parent and so owns this view. Model, selection model, delegate, row
    // height and column width are read once here, so the table must have them already; later only
    // scrolling, the sort indicator and the ID column's width are followed.
    explicit FrozenColumn(QTableView& table) : QTableView(&table), m_table(table) {
        setObjectName(QStringLiteral("grdTagIds"));
        setModel(table.model());
        // setModel gave this view a selection model of its own. Sharing the table's instead makes
        // a row chosen in either view selected in both.
        setSelectionModel(table.selectionModel());
        setSelectionBehavior(table.selectionBehavior());
        setSelectionMode(table.selectionMode());
        setItemDelegate(table.itemDelegate());
        setAlternatingRowColors(true);
        setWordWrap(false);
        // The keyboard stays with the table, whose focus border, copy shortcut and key hold all
        // depend on it having the focus.
        setFocusPolicy(Qt::NoFocus);
        verticalHeader()->hide();
        verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        verticalHeader()->setDefaultSectionSize(table.verticalHeader()->defaultSectionSize());
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollMode(table.verticalScrollMode());
        setFrameShape(QFrame::NoFrame);
        // Starts at 1 because TagId is column 0; a change to the enum's first entry must be
        // matched here.
        for (int c = 1; c < table.model()->columnCount(); ++c) setColumnHidden(c, true);
        setColumnWidth(TagTableModel::TagId, table.columnWidth(TagTableModel::TagId));
        // The header shows the table's sort indicator, drawn by the style as everywhere
        // else on the platform, and sorts by the column as the table's own header would.
        horizontalHeader()->setSortIndicatorShown(true);
        horizontalHeader()->setSectionsClickable(true);
        // Both headers are fixed to one height. If they differed, the rows of the pinned column
        // would sit higher or lower than the table's.
        horizontalHeader()->setFixedHeight(table.horizontalHeader()->sizeHint().height());
        table.horizontalHeader()->setFixedHeight(horizontalHeader()->height());
        // Sorting is not enabled on this view, so setting its indicator only draws the arrow and
        // does not sort the shared model a second time.
        const auto mirror = [this](int section, Qt::SortOrder order) {
            horizontalHeader()->setSortIndicator(section, order);
        };
        mirror(table.horizontalHeader()->sortIndicatorSection(),
               table.horizontalHeader()->sortIndicatorOrder());
        connect(table.horizontalHeader(), &QHeaderView::sortIndicatorChanged, this, mirror);
        connect(horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int section) {
            const QHeaderView* header = m_table.horizontalHeader();
            const bool again = header->sortIndicatorSection() == section;
            // A click on the column already sorted ascending turns it to descending; any other
            // case starts at ascending. The table's own indicator then changes, and mirror brings
            // the arrow back here.
            m_table.sortByColumn(section,
                                 again && header->sortIndicatorOrder() == Qt::AscendingOrder
                                     ? Qt::DescendingOrder
                                     : Qt::AscendingOrder);
        });
        // The two bars drive each other. This does not loop, because setValue emits valueChanged
        // only when the value really changes.
        connect(verticalScrollBar(), &QScrollBar::valueChanged, table.verticalScrollBar(),
                &QScrollBar::setValue);
        connect(table.verticalScrollBar(), &QScrollBar::valueChanged, verticalScrollBar(),
                &QScrollBar::setValue);
        connect(table.horizontalHeader(), &QHeaderView::sectionResized, this,
                [this](int section, int, int size) {
                    // The other columns are hidden here, so their widths do not matter. A new ID
                    // width changes both the column and this view's own geometry.
                    if (section != TagTableModel::TagId) return;
                    setColumnWidth(section, size);
                    Place();
                });
        Place();
        show();
    }

    // Over the table's first column, from its header to the bottom of its rows.
    void Place() {
        // The position is in the table's own coordinates, not its viewport's, hence the offset by
        // the frame. With a frame of 2, a header of 25 and a viewport 300 high, the view starts at
        // (2, 2) and is 325 high.
        const int frame = m_table.frameWidth();
        setGeometry(frame, frame, m_table.columnWidth(TagTableModel::TagId),
                    m_table.viewport()->height() + m_table.horizontalHeader()->height());
    }

private:
    QTableView& m_table;
};

// The table redraws only those of its rows on screen that changed: a dataChanged over more
// than one cell would redraw all of them, and on a busy line nearly every tick changes
// rows all over the table.
class TagTableView final : public QTableView {
public:
    TagTableView(const TagTableModel& model, const QSortFilterProxyModel& proxy, QWidget* parent)
        : QTableView(parent), m_model(model), m_proxy(proxy) {}

protected:
    // Takes the place of the base class's handling. The signal's range is cut to the rows on
    // screen, and each of those is mapped back to its source row, since ChangedInLastRefresh knows
    // nothing of the proxy's sorting and filtering.
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles) override {
        if (!isVisible()) return;
        const int first = std::max(topLeft.row(), rowAt(0));
        int last = rowAt(viewport()->height() - 1);
        // rowAt gives -1 when the rows end above the viewport's bottom; the proxy's last row is
        // then the last one visible. With no rows at all, first is -1 or last is below first, and
        // the loop does not run.
        if (last < 0) last = m_proxy.rowCount() - 1;
        last = std::min(last, bottomRight.row());
        for (int row = first; row >= 0 && row <= last; ++row) {
            const QModelIndex shown = m_proxy.index(row, 0);
            if (!m_model.ChangedInLastRefresh(m_proxy.mapToSource(shown).row())) continue;
            const QRect left = visualRect(shown);
            // The whole width of the row is marked, as a changed tag can differ in several
            // columns; Qt merges these regions into one later paint.
            viewport()->update(QRect(0, left.top(), viewport()->width(), left.height()));
        }
        (void)roles;
    }

    void resizeEvent(QResizeEvent* event) override {
        QTableView::resizeEvent(event);
        // The view can be resized before Freeze has made the pinned column, so the pointer may
        // still be null.
        if (m_frozen != nullptr) m_frozen->Place();
    }
    // A cell scrolled to by the keys or the mouse is not left under the frozen column.
    void scrollTo(const QModelIndex& index, ScrollHint hint) override {
        // The base class scrolls first, knowing nothing of the pinned column; what follows
        // corrects the position it reached.
        QTableView::scrollTo(index, hint);
        if (m_frozen == nullptr || !index.isValid()) return;
        if (index.column() == TagTableModel::TagId) {
            // The ID cell is visible in the pinned column at any scroll position. Going to the
            // start also brings the table's own copy back beneath it.
            horizontalScrollBar()->setValue(horizontalScrollBar()->minimum());
            return;
        }
        // How far the cell's left edge lies under the pinned column: with that column 110 wide and
        // the cell at 80, 30 pixels are hidden and the table scrolls back by 30. This needs
        // ScrollPerPixel, set in the TagView constructor, so that scroll values are pixels.
        const int hidden = m_frozen->width() - visualRect(index).left();
        if (hidden > 0) horizontalScrollBar()->setValue(horizontalScrollBar()->value() - hidden);
    }

public:
    // Call once, after the model, delegate, row height and column widths are set, as FrozenColumn
    // copies them. Until then Frozen() returns nullptr.
    void Freeze() { m_frozen = new FrozenColumn(*this); }
    FrozenColumn* Frozen() const noexcept { return m_frozen; }

private:
    const TagTableModel& m_model;
    const QSortFilterProxyModel& m_proxy;
    FrozenColumn* m_frozen = nullptr;
};

// ~/.config/veltora/veltora.conf: named here, so the file does not depend on the names
// the program gives itself elsewhere.
QSettings Settings() {
    // QSettings cannot be copied; the returned temporary is built directly in the caller's
    // variable, which C++17 guarantees.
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
    // Set before the signal below is connected, so the default of 10 minutes does not count as a
    // span the user picked.
    m_cboSpan->setCurrentIndex(1);
    connect(m_cboSpan, &QComboBox::currentIndexChanged, this, [this](int i) {
        // From here on showEvent no longer chooses the span itself. A call to SetSpanMinutes that
        // moves the combo box also arrives here and counts as a pick.
        m_spanPicked = true;
        SetSpanMinutes(m_cboSpan->itemData(i).toInt());
    });

    m_cmdPause = new QPushButton(QStringLiteral("Pause"), this);
    m_cmdPause->setObjectName(QStringLiteral("cmdPause"));
    m_cmdPause->setCheckable(true);
    m_cmdPause->setAutoDefault(false);
    // RefreshPlot does nothing while the button is checked, so releasing it draws at once instead
    // of leaving the old picture until the next redraw is due.
    connect(m_cmdPause, &QPushButton::toggled, this, [this](bool paused) {
        if (!paused) RefreshPlot();
    });

    m_cmdExport = new QPushButton(QStringLiteral("Export history\u2026"), this);
    m_cmdExport->setObjectName(QStringLiteral("cmdExport"));
    m_cmdExport->setAutoDefault(false);
    connect(m_cmdExport, &QPushButton::clicked, this, &TagView::AskAndExport);
    auto* cmdRaw = new QPushButton(QStringLiteral("Raw lines\u2026"), this);
    cmdRaw->setObjectName(QStringLiteral("cmdRaw"));
    cmdRaw->setAutoDefault(false);
    connect(cmdRaw, &QPushButton::clicked, this, &TagView::rawLinesAsked);

    m_grdTags = new TagTableView(*m_model, *m_proxy, this);
    m_grdTags->setObjectName(QStringLiteral("grdTags"));
    m_grdTags->setModel(m_proxy);
    m_grdTags->setSortingEnabled(true);
    m_grdTags->sortByColumn(TagTableModel::TagId, Qt::AscendingOrder);
    m_grdTags->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grdTags->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_grdTags->setAlternatingRowColors(true);
    m_grdTags->setWordWrap(false);
    // Rows are chosen with the arrows; Tab goes on to the next control rather than from
    // cell to cell, where the keyboard could not leave the table.
    m_grdTags->setTabKeyNavigation(false);
    // The style marks the focus only by the current cell, which a selected row hides: the
    // table's own border says it has the keyboard, in the same width either way.
    m_grdTags->setStyleSheet(
        QStringLiteral("QTableView#grdTags { border: 2px solid palette(mid); }"
                       "QTableView#grdTags:focus { border: 2px solid palette(highlight); }"));
    m_grdTags->verticalHeader()->hide();
    m_grdTags->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // One line of text plus 6 pixels, the same for all rows, so no row has to be measured. The
    // pinned column and the expected tags table take their row height from this value.
    m_grdTags->verticalHeader()->setDefaultSectionSize(m_grdTags->fontMetrics().height() + 6);
    m_grdTags->horizontalHeader()->setStretchLastSection(true);
    m_grdTags->setItemDelegate(new TextCellDelegate(m_grdTags));
    // A column's own delegate takes precedence over the general one set above. Both have the table
    // as parent, which deletes them.
    m_grdTags->setItemDelegateForColumn(TagTableModel::Recent, new SparklineDelegate(m_grdTags));
    // Widths from the header and the widest values expected, never from the rows: sizing to
    // contents would measure every row on every update.
    const QFontMetrics fm = m_grdTags->fontMetrics();
    const auto widthFor = [&](const QString& sample) { return fm.horizontalAdvance(sample) + 16; };
    // One sample per column, in the order of TagTableModel::Column. A column added to the enum
    // needs its sample at the same place; without one the entries after it shift, and the last is
    // empty and leaves only the header to set the width.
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
                                                         QStringLiteral("Times quiet"),
                                                         QStringLiteral("100.0 %"),
                                                         QStringLiteral("00000.0 s"),
                                                         QStringLiteral("-32768.25"),
                                                         QStringLiteral("-32768.25"),
                                                         QStringLiteral("-32768.25")};
    for (int c = 0; c < TagTableModel::ColumnCount; ++c) {
        // The header text gets 32 pixels of room in all, a sample 16. A header 60 wide asks for 92
        // and a sample 70 wide for 86, so that column becomes 92 wide.
        const int header = widthFor(m_model->headerData(c, Qt::Horizontal).toString()) + 16;
        m_grdTags->setColumnWidth(c, std::max(header, widthFor(samples[c])));
    }
    // Connected after setModel, which replaces the selection model; a connection made earlier
    // would listen to the one no longer used.
    connect(m_grdTags->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { RefreshPlot(); });
    // Other columns scroll by the pixel under the Tag ID column kept in view.
    m_grdTags->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The cast holds because m_grdTags was created above as a TagTableView; OrderHold relies on
    // the same.
    auto* grid = static_cast<TagTableView*>(m_grdTags);
    grid->Freeze();
    // The pointer over the table (or its Tag ID column) and keys pressed in it hold the
    // rows' order.
    m_grdTags->viewport()->installEventFilter(this);
    grid->Frozen()->viewport()->installEventFilter(this);
    // Key presses come to the table itself, which has the focus, while the pointer enters and
    // leaves the viewports. Both kinds are therefore watched separately.
    m_grdTags->installEventFilter(this);

    // Ctrl+C on the table copies its selected rows. (Ctrl+W, which closes this window only,
    // is the main window's, for every window of the program.)
    auto* copy = new QShortcut(QKeySequence::Copy, m_grdTags, nullptr, nullptr, Qt::WidgetShortcut);
    connect(copy, &QShortcut::activated, this, &TagView::CopySelection);

    m_plot = new TagPlot(this);
    m_plot->setObjectName(QStringLiteral("pltStrength"));
    m_plot->setMinimumHeight(150);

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
    m_lblHistory->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Its text changes on every tick: its size must not make the window lay itself out.
    m_lblHistory->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_lblHistory->setMinimumHeight(m_lblHistory->fontMetrics().height());
    m_lblNote = new QLabel(this);
    m_lblNote->setObjectName(QStringLiteral("lblNote"));
    m_lblNote->setTextFormat(Qt::PlainText);
    m_lblNote->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_lblNote->setMinimumHeight(m_lblNote->fontMetrics().height());
    m_lblNote->hide();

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
    // The bottom line: what the view did or holds on the left, the history's state on the
    // right, and the way to the raw lines (the top row has no room left at 2x).
    m_bottom = new QHBoxLayout();
    m_bottom->setObjectName(QStringLiteral("bottomLine"));
    m_bottom->addWidget(m_lblNote, 1);
    m_bottom->addWidget(m_lblHistory, 1);
    m_bottom->addWidget(cmdRaw);
    // The table and its plot on one tab, the history's file on the other, made when the
    // tab is first shown.
    auto* tagsPage = new QWidget(this);
    auto* tagsLayout = new QVBoxLayout(tagsPage);
    tagsLayout->setContentsMargins(0, 4, 0, 0);
    tagsLayout->addLayout(top);
    // The named tags that are not here, above every other row; shown while there are any.
    m_grdExpected = new QTableWidget(0, 4, this);
    m_grdExpected->setObjectName(QStringLiteral("grdExpected"));
    m_grdExpected->setHorizontalHeaderLabels({QStringLiteral("Expected tag"),
                                              QStringLiteral("Name"), QStringLiteral("State"),
                                              QStringLiteral("Last heard")});
    m_grdExpected->verticalHeader()->hide();
    m_grdExpected->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_grdExpected->verticalHeader()->setDefaultSectionSize(
        m_grdTags->verticalHeader()->defaultSectionSize());
    m_grdExpected->horizontalHeader()->setStretchLastSection(true);
    m_grdExpected->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grdExpected->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grdExpected->setWordWrap(false);
    m_grdExpected->setColumnWidth(0, m_grdTags->columnWidth(TagTableModel::TagId));
    m_grdExpected->setColumnWidth(1, m_grdTags->columnWidth(TagTableModel::Name));
    // Sized for the longer of the two state texts RefreshExpected writes, so neither is cut off.
    m_grdExpected->setColumnWidth(
        2, m_grdExpected->fontMetrics().horizontalAdvance(QStringLiteral("not heard since Open")) +
               24);
    // Stays hidden until RefreshExpected finds a tag to list.
    m_grdExpected->hide();
    tagsLayout->addWidget(m_grdExpected);
    tagsLayout->addWidget(m_splTags, 1);
    m_historyPage = new QWidget(this);
    m_historyPage->setObjectName(QStringLiteral("pgHistory"));
    auto* historyLayout = new QVBoxLayout(m_historyPage);
    historyLayout->setContentsMargins(0, 4, 0, 0);
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("tabTags"));
    m_tabs->setDocumentMode(true);
    m_tabs->addTab(tagsPage, QStringLiteral("&Tags"));
    m_tabs->addTab(m_historyPage, QStringLiteral("H&istory"));
    // The page is compared, not the index, so the order of the tabs can change freely. HistoryTab
    // builds the panel on the first visit and just returns it afterwards.
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        if (m_tabs->widget(index) == m_historyPage) HistoryTab();
    });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs, 1);
    layout->addLayout(m_bottom);

    resize(1040, 760);
    QSettings settings = Settings();
    // With nothing saved yet the byte array is empty, restoreGeometry changes nothing and the size
    // set above stands. A restored place may lie outside the screens of today, which is why
    // FitToScreen follows.
    restoreGeometry(settings.value(kGeometryKey).toByteArray());
    m_splTags->restoreState(settings.value(kSplitterKey).toByteArray());
    FitToScreen();
    RefreshNotice();
}

// The width of the window manager's frame on each side: a frame starting at x 100 around a client
// area starting at 104 gives a left margin of 4.
QMargins TagView::FrameMargins() const {
    const QRect frame = frameGeometry();
    const QRect client = geometry();
    const QMargins known(client.left() - frame.left(), client.top() - frame.top(),
                         frame.right() - client.right(), frame.bottom() - client.bottom());
    // Before the window manager has framed the window both are alike.
    return known.isNull() ? kAssumedFrame : known;
}

void TagView::FitToScreen() {
    // screenAt returns nullptr when the window's centre is on no screen, as when a monitor was
    // unplugged; the screen Qt assigns to the window is used then.
    QScreen* on = QGuiApplication::screenAt(geometry().center());
    if (on == nullptr) on = screen();
    if (on == nullptr) return;
    // Stored before setGeometry, because the move it causes runs moveEvent, which fits again
    // whenever the margins differ from these. Storing them later could start a second fit inside
    // the first.
    m_fittedFrame = FrameMargins();
    const QRect fitted =
        FitOnScreen(geometry(), m_fittedFrame, on->availableGeometry(), minimumSizeHint());
    if (fitted != geometry()) setGeometry(fitted);
}

void TagView::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // Once the window manager's real frame is known, fit again with it.
    if (isVisible() && FrameMargins() != m_fittedFrame) FitToScreen();
}

// Only watches: the event goes on to the base class, so the table still handles its keys and
// pointer as usual.
bool TagView::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Enter:
        case QEvent::Leave:
            UpdateHold();
            break;
        case QEvent::KeyPress:
            if (watched == m_grdTags) {
                // The time must be noted before UpdateHold, which compares it with the clock to
                // decide whether the keys hold the order.
                m_keyMovedAtMs = m_clock.Now().monotonicMs;
                UpdateHold();
            }
            break;
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

// The pointer goes before the keys when both apply. A hold by the keys needs the table's focus and
// a key pressed less than kKeyHoldMs ago, measured on the monotonic clock so that setting the
// system time cannot stretch or cut it.
TagView::Hold TagView::OrderHold() const {
    auto* table = static_cast<TagTableView*>(m_grdTags);
    if (m_grdTags->viewport()->underMouse() || table->Frozen()->viewport()->underMouse()) {
        return Hold::Pointer;
    }
    if (m_grdTags->hasFocus() && m_clock.Now().monotonicMs - m_keyMovedAtMs < kKeyHoldMs) {
        return Hold::Keys;
    }
    return Hold::None;
}

// Called on pointer and key events and on every Refresh of the visible window, so it returns early
// when nothing changed. A change from Pointer to Keys still passes on, as the note's words differ
// though the order stays held.
void TagView::UpdateHold() {
    const Hold hold = OrderHold();
    if (hold == m_hold) return;
    m_hold = hold;
    m_proxy->HoldOrder(hold != Hold::None);
    RefreshNote();
}

void TagView::RefreshNote() {
    QString note;
    switch (m_hold) {
        case Hold::Pointer:
            note = QStringLiteral("Order held while the pointer is over the table");
            break;
        case Hold::Keys:
            note = QStringLiteral("Order held while you move in the table");
            break;
        case Hold::None:
            break;
    }
    // The last export's message stays after the hold's: "Order held while you move in the table.
    // Exported 120 samples of 2 tags to ...".
    if (!m_exported.isEmpty()) {
        if (!note.isEmpty()) note += QStringLiteral(". ");
        note += m_exported;
    }
    if (note != m_lblNote->text()) {
        m_lblNote->setText(note);
        m_lblNote->setToolTip(note);
        // Empty, it leaves the whole line to the history's state.
        m_lblNote->setVisible(!note.isEmpty());
    }
}

// Defined here, where HistoryTabWorker is a complete type, as the unique_ptr holding one needs in
// order to delete it.
TagView::~TagView() = default;

void TagView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Until a span is picked, each showing opens at the shortest span that holds the
    // plotted tags' samples, rather than squeezing a minute into the right of an hour.
    if (!m_spanPicked) {
        // Without the blocker, setCurrentIndex would run the combo box's handler and mark the span
        // as picked, and later showings would no longer fit it.
        const QSignalBlocker quiet(m_cboSpan);
        m_spanMinutes = FittingSpanMinutes();
        m_cboSpan->setCurrentIndex(m_cboSpan->findData(m_spanMinutes));
    }
    // Nothing is updated while hidden: catch up at once.
    m_model->Refresh();
    RefreshPlot();
    RefreshNotice();
}

void TagView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Refresh skips a minimized window, so the restored one would show old data until the next
    // tick; this brings it up to date at once.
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
    // The history goes on collecting elsewhere; only the display is skipped, and showEvent or
    // changeEvent makes up for it.
    if (!isVisible() || isMinimized()) return;
    // A hold by the keys ends a while after the last key, at a tick.
    UpdateHold();
    m_model->Refresh();
    // The plot moves on by a pixel in (span / its width): no sooner is drawing it worth it.
    const std::int64_t now = m_clock.Now().monotonicMs;
    // A span of 10 minutes on a plot 600 pixels wide gives 600000 / 600 = 1000 ms between redraws.
    // The max keeps a plot of zero width from dividing by zero.
    const std::int64_t pixelMs =
        std::int64_t{m_spanMinutes} * 60 * 1000 / std::max(1, m_plot->width());
    if (now - m_plottedAtMs >= pixelMs) RefreshPlot();
    RefreshNotice();
    // The panel exists only once its tab has been opened.
    if (m_historyPanel != nullptr) m_historyPanel->Refresh();
    RefreshExpected();
}

void TagView::SetMissingAfterMs(std::int64_t ms) {
    m_missingAfterMs = ms;
    RefreshExpected();
}

// Combines the named tags, the live history and the last times read from the history file into the
// list above the table. Without names the input is empty, so there is nothing to expect.
void TagView::RefreshExpected() {
    const std::vector<std::int64_t> named =
        m_names != nullptr ? m_names->Tags() : std::vector<std::int64_t>{};
    std::vector<ExpectedTag> expected =
        FindExpected(named, m_history, m_clock.Now(), m_missingAfterMs, m_heardBefore);
    // This runs on every tick; comparing first avoids rebuilding the items when the list is the
    // same.
    if (expected == m_expected) return;
    m_expected = std::move(expected);
    m_grdExpected->setRowCount(static_cast<int>(m_expected.size()));
    QFont bold = m_grdExpected->font();
    bold.setBold(true);
    for (std::size_t i = 0; i < m_expected.size(); ++i) {
        const ExpectedTag& e = m_expected[i];
        const int r = static_cast<int>(i);
        const std::string_view name =
            m_names != nullptr ? m_names->Find(e.tag) : std::string_view();
        const bool missing = e.state == ExpectedTag::State::Missing;
        QString heard =
            e.lastHeardMs ? m_model->LocalTimeText(*e.lastHeardMs) : QStringLiteral("never");
        // A tag not heard since Open can have a time only from the history file, so the text says
        // it dates from an earlier run.
        if (!missing && e.lastHeardMs) heard += QStringLiteral(" (before this run)");
        const QString texts[] = {
            QString::number(e.tag),
            QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
            missing ? QStringLiteral("missing") : QStringLiteral("not heard since Open"), heard};
        for (int c = 0; c < 4; ++c) {
            auto* item = new QTableWidgetItem(texts[c]);
            if (missing) {
                item->setFont(bold);
                item->setForeground(QColor(170, 30, 30));
            }
            // The table takes ownership of the item and deletes the one it replaces.
            m_grdExpected->setItem(r, c, item);
        }
    }
    // As high as its rows, four at most before it scrolls: the table below stays the
    // view's main part.
    const int shown = std::min<int>(static_cast<int>(m_expected.size()), 4);
    // Header, visible rows and both frame edges: with a header of 25, rows of 22 and a frame of 1,
    // three tags give 25 + 66 + 2 = 93 pixels, and nine tags stop at four rows, 115.
    m_grdExpected->setFixedHeight(m_grdExpected->horizontalHeader()->sizeHint().height() +
                                  shown * m_grdExpected->verticalHeader()->defaultSectionSize() +
                                  2 * m_grdExpected->frameWidth());
    m_grdExpected->setVisible(!m_expected.empty());
}

// Asks the history file when the named tags were last heard. The answer comes later through
// OnHeardBefore, so callers must not expect m_heardBefore to be current on return.
void TagView::AskHeardBefore() {
    if (m_historyFile.isEmpty() || m_names == nullptr || m_names->Count() == 0) return;
    // The worker is made at the first need and kept. The connection is made before the first Ask,
    // so no answer can be missed.
    if (!m_heardWorker) {
        m_heardWorker = std::make_unique<HistoryTabWorker>();
        connect(m_heardWorker.get(), &HistoryTabWorker::answered, this, &TagView::OnHeardBefore);
    }
    m_heardWorker->SetFile(m_historyFile.toStdString());
    HistoryAsk ask;
    ask.kind = HistoryAsk::Kind::Last;
    ask.tags = m_names->Tags();
    m_heardWorker->Ask(std::move(ask));
}

void TagView::OnHeardBefore(const HistoryAnswer& answer) {
    // A failed query leaves the times of the last good answer in place; a good one replaces them
    // all.
    if (answer.status != QueryStatus::Ok) return;
    m_heardBefore.clear();
    for (const LastHeardRow& row : answer.last) m_heardBefore[row.tag] = row.visit.lastMs;
    RefreshExpected();
}

void TagView::SetHistoryFile(const QString& path, bool own) {
    if (path == m_historyFile && own == m_historyOwn) return;
    m_historyFile = path;
    m_historyOwn = own;
    if (m_historyPanel != nullptr) m_historyPanel->SetFile(path, own);
    // "Last heard" of the tags not heard in this run comes from the monitor's own file.
    if (own) AskHeardBefore();
}

// Makes the panel on first use and hands it the names and file set before it existed. Later
// changes reach it through SetNames and SetHistoryFile, which skip it while it is null.
HistoryPanel* TagView::HistoryTab() {
    if (m_historyPanel == nullptr) {
        m_historyPanel = new HistoryPanel(m_clock, m_historyPage);
        m_historyPage->layout()->addWidget(m_historyPanel);
        m_historyPanel->SetNames(m_names);
        m_historyPanel->SetFile(m_historyFile, m_historyOwn);
    }
    return m_historyPanel;
}

void TagView::ShowHistoryTab() {
    m_tabs->setCurrentWidget(m_historyPage);
    HistoryTab();
}

// The pointer is kept here and passed to the model and panel, so the names must stay alive until
// replaced. nullptr means no names. The list is refreshed now with the times already known, and
// again when the file's answer arrives.
void TagView::SetNames(const TagNames* names) {
    m_names = names;
    m_model->SetNames(names);
    if (m_historyPanel != nullptr) m_historyPanel->SetNames(names);
    if (m_historyOwn) AskHeardBefore();
    RefreshExpected();
}

void TagView::SetSpanMinutes(int minutes) {
    // A span the combo box does not offer is ignored and the current one stays.
    if (std::find(std::begin(kSpans), std::end(kSpans), minutes) == std::end(kSpans)) return;
    m_spanMinutes = minutes;
    const int i = m_cboSpan->findData(minutes);
    // Moving the combo box runs its handler, which calls this method again; the index then matches
    // already, so the recursion ends after one step.
    if (i != m_cboSpan->currentIndex()) m_cboSpan->setCurrentIndex(i);
    RefreshPlot();
}

std::vector<std::size_t> TagView::SelectedTags() const {
    QModelIndexList rows = m_grdTags->selectionModel()->selectedRows(TagTableModel::TagId);
    // selectedRows promises no order, so the rows are put in the order shown. PlottedTags depends
    // on this when it keeps only the first ones.
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    std::vector<std::size_t> tags;
    for (const QModelIndex& row : rows) {
        const QVariant index = row.data(TagTableModel::HistoryIndexRole);
        // A row whose history index is not valid is left out, so the result can be shorter than
        // the selection, or empty.
        if (index.isValid()) tags.push_back(static_cast<std::size_t>(index.toULongLong()));
    }
    return tags;
}

// Selected tags come first, cut to the topmost kMostPlotted. Clearing m_recent makes the automatic
// choice start anew once the selection is gone.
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
    // The automatic choice is kept between calls so that the lines do not swap on every tick. It
    // is made again when one of its tags has gone quiet, or when it holds fewer than the history
    // could now supply.
    if (anyQuiet || m_recent.size() < want) m_recent = RecentlyHeard(m_history);
    return m_recent;
}

// Returns the shortest span reaching back to the oldest sample of the plotted tags: 7 minutes back
// gives 10, three hours back gives the longest, 60. With no samples oldest stays at now and the
// result is 1.
int TagView::FittingSpanMinutes() {
    const std::int64_t now = m_clock.Now().wallMs;
    std::int64_t oldest = now;
    for (const std::size_t tag : PlottedTags()) {
        bool first = true;
        m_history.ForEachSample(tag, [&](const TagSample& sample) {
            // Only the first sample visited for a tag counts, which relies on ForEachSample going
            // from oldest to newest.
            if (first) oldest = std::min(oldest, sample.wallMs);
            first = false;
        });
    }
    for (const int minutes : kSpans) {
        if (now - oldest <= std::int64_t{minutes} * 60 * 1000) return minutes;
    }
    return kSpans[std::size(kSpans) - 1];
}

void TagView::RefreshPlot() {
    // Drawn only while it can be seen, and held still while paused.
    if (!m_plot->isVisible() || m_plot->height() == 0 || m_cmdPause->isChecked()) return;
    // The time axis ends at now: drawn again once now has moved on by a pixel (Refresh),
    // it moves smoothly with the lines.
    const std::int64_t span = std::int64_t{m_spanMinutes} * 60 * 1000;
    // The axis uses wall time, like the samples' own stamps, while the pacing of redraws below
    // uses the monotonic clock, which does not jump when the system time is set.
    const std::int64_t to = m_clock.Now().wallMs;
    const std::int64_t from = to - span;
    m_plot->Show(BuildPlotLines(m_history, PlottedTags(), from, to), from, to);
    // Reached only after a real draw. A call that returned early leaves the old time, so Refresh
    // tries again at the next tick.
    m_plottedAtMs = m_clock.Now().monotonicMs;
}

// Describes how full the history is and, if there are any, how many samples each limit has
// dropped. The C locale keeps the digits the same whatever the user's settings. The age is cut to
// whole minutes: 90000 ms shows as 1.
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
    // Setting the same text again would cost a repaint on every tick for nothing.
    if (notice != m_lblHistory->text()) {
        m_lblHistory->setText(notice);
        m_lblHistory->setToolTip(notice);
    }
}

// Tab-separated text with a header line, ready to paste into a spreadsheet: rows in the order
// shown, cells as displayed, and every column included even if scrolled out of sight. An empty
// selection gives an empty string, without the header.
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
    // With nothing selected the clipboard keeps what it had.
    if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

// Counts through SelectedTags, the same list ExportTo passes on, so the title agrees with what is
// written; an empty list stands for all tags.
QString TagView::ExportScopeText() const {
    const std::size_t selected = SelectedTags().size();
    const QLocale c = QLocale::c();
    if (selected == 0) {
        return QStringLiteral("Export the history of all %1 tags")
            .arg(c.toString(static_cast<qulonglong>(m_history.TagCount())));
    }
    if (selected == 1) return QStringLiteral("Export the history of the selected tag");
    return QStringLiteral("Export the history of the %1 selected tags")
        .arg(c.toString(static_cast<qulonglong>(selected)));
}

// Returns an empty string on success, otherwise the message also shown in the box and sent with
// exportFailed.
QString TagView::ExportTo(const QString& path) {
    ExportCount count;
    const QString failure = ExportHistoryCsv(m_history, SelectedTags(), path, &count);
    if (failure.isEmpty()) {
        const QLocale c = QLocale::c();
        m_exported = QStringLiteral("Exported %1 samples of %2 tags to %3")
                         .arg(c.toString(static_cast<qulonglong>(count.samples)),
                              c.toString(static_cast<qulonglong>(count.tags)),
                              QDir::toNativeSeparators(path));
        RefreshNote();
    } else {
        // Both values go into one arg call, which does not look for markers in inserted text; with
        // two chained calls a path containing "%2" would be altered.
        const QString message = QStringLiteral("Could not write %1: %2").arg(path, failure);
        auto* box =
            new QMessageBox(QMessageBox::Warning, windowTitle(), message, QMessageBox::Ok, this);
        // Plain text shows a path or error holding characters such as "<" as it is, not as markup.
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // open() does not wait for an answer, so this method returns while the box is still up;
        // WA_DeleteOnClose removes the box when it is closed.
        box->open();
        emit exportFailed(message);
        return message;
    }
    return {};
}

void TagView::AskAndExport() {
    // The dialog's title says what will be written: the selected tags, or all.
    const QString path =
        QFileDialog::getSaveFileName(this, ExportScopeText(), QStringLiteral("tag-history.csv"),
                                     QStringLiteral("CSV files (*.csv);;All files (*)"));
    // The path is empty when the dialog was cancelled.
    if (!path.isEmpty()) ExportTo(path);
}

}  // namespace veltora
