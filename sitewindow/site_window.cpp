/*
 * Draws a SiteFace's picture as a table of readers, a table of tags and a running log of moves,
 * with the broker, bad input and history in the status bar. The face's change signals only set a
 * flag, and a timer redraws everything when it is set, while each move is written to the log as it
 * is signalled. Both table models hold copies of their rows, replaced whole by Redraw, so nothing
 * in the views points into the picture. The constructor builds the widgets, connects the signals
 * and only then starts the face; the destructor stops it.
 */
#include "sitewindow/site_window.h"

#include <QAbstractTableModel>
#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QVBoxLayout>

#include "site/site_face.h"
#include "site/site_output.h"

namespace veltora {
namespace {

QString Time(std::int64_t wallMs) {
    // Zero stands for no time yet and gives an empty cell rather than the epoch's time of day.
    if (wallMs == 0) return QString();
    return QDateTime::fromMSecsSinceEpoch(wallMs).toString(QStringLiteral("HH:mm:ss"));
}

QString Text(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

// Holds a copy of the readers in the picture's own order, one row each. The column count, the
// names in headerData and the cases in data go together: a new column needs all three changed.
class ReaderTableModel final : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;
    void Set(std::vector<SiteReader> rows) {
        // The rows are swapped inside a reset, so views drop their old indexes before asking for
        // data again; data relies on this when it uses the row without a range check. A reset also
        // clears the view's selection.
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
    }
    int rowCount(const QModelIndex& parent) const override {
        // A flat table: a valid parent is a cell, and cells have no children.
        return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 9; }
    QVariant headerData(int section, Qt::Orientation o, int role) const override {
        static const char* const kNames[] = {"Reader", "Host",        "Device",
                                             "State",  "Link",        "Reports/s",
                                             "Errors", "Active tags", "Last seen"};
        if (o != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= 9)
            return {};
        return QString::fromLatin1(kNames[section]);
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid()) return {};
        const SiteReader& r = m_rows[static_cast<std::size_t>(index.row())];
        switch (index.column()) {
            case 0:
                return Text(r.name);
            case 1:
                return Text(r.host);
            case 2:
                return Text(r.device);
            case 3:
                // Three states: "?" stands until the reader's first state message, so unknown is
                // not shown as offline.
                return !r.online
                           ? QStringLiteral("?")
                           : (*r.online ? QStringLiteral("online") : QStringLiteral("offline"));
            case 4:
                return !r.reading
                           ? QStringLiteral("?")
                           : (*r.reading ? QStringLiteral("reading") : QStringLiteral("gone"));
            case 5:
                return QVariant::fromValue(r.reportsPerSecond);
            case 6:
                return QVariant::fromValue(r.errors);
            case 7:
                return QVariant::fromValue(r.activeTags);
            case 8:
                return Time(r.lastSeenWallMs);
            default:
                return {};
        }
    }

private:
    std::vector<SiteReader> m_rows;
};

// Holds the tag views and, beside them, their names by row. Both vectors must have the same
// length, since data uses one row number for both.
class SiteTagTableModel final : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;
    // `names` has a name (or "") for each row.
    void Set(std::vector<SiteTagView> rows, std::vector<std::string> names) {
        // Rows and names change within one reset, so no view can pair a new row with an old name.
        beginResetModel();
        m_rows = std::move(rows);
        m_names = std::move(names);
        endResetModel();
    }
    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 6; }
    QVariant headerData(int section, Qt::Orientation o, int role) const override {
        static const char* const kNames[] = {"Tag",      "Name",  "Where",
                                             "Strength", "Since", "Also heard by"};
        if (o != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= 6)
            return {};
        return QString::fromLatin1(kNames[section]);
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid()) return {};
        const SiteTagView& t = m_rows[static_cast<std::size_t>(index.row())];
        // Answered before the other roles are turned away, and for whatever column is asked, so a
        // gone tag's whole row is gray.
        if (role == Qt::ForegroundRole && t.gone) return QColor(Qt::gray);
        if (role != Qt::DisplayRole) return {};
        switch (index.column()) {
            case 0:
                return QVariant::fromValue(t.tag);
            case 1:
                return Text(m_names[static_cast<std::size_t>(index.row())]);
            case 2:
                // A tag that is neither gone nor placed yet has an empty `where` and shows a blank
                // cell.
                return t.gone ? QStringLiteral("gone") : Text(t.where);
            case 3:
                // Left blank for a gone tag, as a 0 would read like a measured strength.
                return t.gone ? QVariant() : QVariant::fromValue(t.strength);
            case 4:
                return Time(t.sinceWallMs);
            case 5: {
                QStringList others;
                for (const std::string& o : t.others) others << Text(o);
                return others.join(QStringLiteral(", "));
            }
            default:
                return {};
        }
    }

private:
    std::vector<SiteTagView> m_rows;
    std::vector<std::string> m_names;
};

SiteWindow::SiteWindow(std::unique_ptr<SiteFace> face, QWidget* parent)
    : QMainWindow(parent), m_face(std::move(face)) {
    setObjectName(QStringLiteral("frmSite"));
    // From here on the face is reached through m_face; the parameter was moved from and is null.
    setWindowTitle(
        QStringLiteral("Veltora site \u2014 %1").arg(m_face->Options().broker.broker.host));
    m_readers = new ReaderTableModel(this);
    m_tags = new SiteTagTableModel(this);
    // Both tables get the same setup here. The object name is how a table can be found from
    // outside by findChild.
    const auto table = [this](QAbstractTableModel* model, const char* name) {
        auto* view = new QTableView(this);
        view->setObjectName(QString::fromLatin1(name));
        view->setModel(model);
        view->verticalHeader()->hide();
        view->horizontalHeader()->setStretchLastSection(true);
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        view->setAlternatingRowColors(true);
        return view;
    };
    m_readerView = table(m_readers, "tblReaders");
    m_tagView = table(m_tags, "tblTags");
    m_moves = new QPlainTextEdit(this);
    m_moves->setObjectName(QStringLiteral("txtMoves"));
    m_moves->setReadOnly(true);
    m_moves->setMaximumBlockCount(1000);  // the latest moves; the broker has them all

    auto* splitter = new QSplitter(Qt::Vertical, this);
    // Puts a heading over a body and adds the pair as the splitter's next pane. The order of the
    // three calls below is the panes' order, which the stretch factors go by.
    const auto titled = [this, splitter](const QString& title, QWidget* body) {
        auto* box = new QWidget(splitter);
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(4, 4, 4, 4);
        layout->addWidget(new QLabel(QStringLiteral("<b>%1</b>").arg(title), box));
        // The layout makes the box the body's parent, in place of the window given at its making.
        layout->addWidget(body);
        splitter->addWidget(box);
    };
    titled(QStringLiteral("Readers"), m_readerView);
    titled(QStringLiteral("Tags"), m_tagView);
    titled(QStringLiteral("Moves"), m_moves);
    // Readers, tags and moves share spare height 2:4:2, so the tags get about half of it.
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 4);
    splitter->setStretchFactor(2, 2);
    setCentralWidget(splitter);
    m_broker = new QLabel(this);
    m_bad = new QLabel(this);
    m_history = new QLabel(this);
    m_history->setObjectName(QStringLiteral("lblHistory"));
    // The stretch of 1 gives the broker's text the free room on the left; the permanent labels
    // stay at the right.
    statusBar()->addWidget(m_broker, 1);
    statusBar()->addPermanentWidget(m_history);
    statusBar()->addPermanentWidget(m_bad);
    resize(900, 700);

    // Only a flag, since signals may come far more often than the eye needs: however many arrive
    // within one 500 ms interval, they cost a single redraw.
    connect(m_face.get(), &SiteFace::changed, this, [this] { m_dirty = true; });
    // Not left to the timer: Redraw shows only the latest state, and a tag moving twice between
    // redraws would lose a line.
    connect(m_face.get(), &SiteFace::moved, this, &SiteWindow::AddMove);
    connect(m_face.get(), &SiteFace::stateChanged, this, [this] { m_dirty = true; });
    m_redraw.setInterval(500);
    connect(&m_redraw, &QTimer::timeout, this, [this] {
        if (m_dirty) Redraw();
    });
    m_redraw.start();
    // Started after the connections are made, so that whatever the face signals while starting
    // reaches the window. The Redraw after it fills the tables without waiting for the first
    // timeout.
    m_face->Start();
    Redraw();
}

SiteWindow::~SiteWindow() {
    // Done in the body, while the labels, models and log still exist for any signal sent during
    // the stop. The members, and after them the child widgets, are destroyed only once the body
    // has ended.
    m_face->Stop();
}

void SiteWindow::Redraw() {
    // Cleared before drawing, so a change signalled while drawing sets it again and is picked up
    // at the next timeout.
    m_dirty = false;
    const SitePicture& picture = m_face->Picture();
    m_readers->Set(picture.Readers());
    // Sorted by tag number, so rows keep their order from one redraw to the next and a new tag
    // slots in among them.
    std::vector<SiteTagView> tags = picture.Tags();
    std::vector<std::string> names;
    names.reserve(tags.size());
    // One name for each tag in the same order, an empty one where the face knows none; this gives
    // the model the equal lengths it needs. It has to come before `tags` is moved away below.
    for (const SiteTagView& t : tags)
        names.push_back(m_face->NameOf(t.tag).value_or(std::string()));
    m_tags->Set(std::move(tags), std::move(names));
    // After both Set calls, since the widths are measured from the new contents.
    m_readerView->resizeColumnsToContents();
    m_tagView->resizeColumnsToContents();
    const SiteOptions& o = m_face->Options();
    // While the broker is not up, its last error is shown, or "connecting" when there has been
    // none.
    m_broker->setText(m_face->IsUp() ? QStringLiteral("Broker %1:%2 connected")
                                           .arg(o.broker.broker.host)
                                           .arg(o.broker.broker.port)
                                     : QStringLiteral("Broker: %1")
                                           .arg(m_face->Subscriber().LastError().isEmpty()
                                                    ? QStringLiteral("connecting")
                                                    : m_face->Subscriber().LastError()));
    m_bad->setText(QStringLiteral("bad input: %1").arg(m_face->BadTotal()));
    const std::optional<std::string> history = m_face->HistoryText();
    // Without a history text the label is hidden, so that no old text stays in the bar.
    m_history->setVisible(history.has_value());
    if (history) m_history->setText(QString::fromStdString(*history));
}

void SiteWindow::AddMove(const SiteMove& move) {
    // The tag's name is looked up now and written into the line; a name learned later does not
    // change lines already there. Past 1000 lines the oldest is dropped.
    m_moves->appendPlainText(QString::fromStdString(SiteMoveLine(move, m_face->NameOf(move.tag))));
}

}  // namespace veltora
