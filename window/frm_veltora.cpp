#include "window/frm_veltora.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCompleter>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStandardItemModel>
#include <QStringList>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "mqtt/mqtt_outlet.h"
#include "tagview/screen_fit.h"
#include "tagview/tag_viewer.h"
#include "window/capture_menu.h"
#include "window/pane_frame.h"
#include "window/raw_view.h"
#include "window/status_strip.h"
#include "window/summary_label.h"
#include "window/window_mqtt.h"

namespace veltora {
namespace {

constexpr double kTwipsPerPixel = 15.0;

constexpr TwipsRect kClient{0, 0, 4695, 2535};
constexpr TwipsRect kPortLabel{120, 120, 375, 255};
constexpr TwipsRect kPortBox{600, 120, 495, 285};
constexpr TwipsRect kOpenButton{1200, 120, 1095, 375};
constexpr TwipsRect kLogBox{3000, 120, 1095, 255};
// The Tags button, at the right end of the top row, in the room the log box leaves.
constexpr TwipsRect kTagsButton{4155, 120, 420, 375};
constexpr TwipsRect kDataFrame{120, 600, 2175, 1815};
constexpr TwipsRect kDataLabel{120, 360, 1935, 1335};
constexpr TwipsRect kTagsFrame{2400, 600, 2175, 1815};
constexpr TwipsRect kTagsLabel{120, 360, 1815, 1335};
// The status strip lies below the panes, as wide as both, with the margin of the rest of
// the window around it; its height is its lines', in pixels.
constexpr int kMargin = 120;
constexpr int kStripTop = kDataFrame.top + kDataFrame.height + kMargin / 2;
constexpr TwipsRect kStrip{kMargin, kStripTop, kClient.width - 2 * kMargin, 0};
// Room for the port, the traffic and the log, so checking "Log Data" moves nothing; what
// was dropped gets as many lines as its widest text wraps to (see ReceptionLines), and the
// capture and the broker, when the command line asks for them, get a line each on top.
constexpr int kStripLines = 3;
// The role of a completion entry that holds the text put into the port box.
constexpr int kPortPathRole = Qt::UserRole + 1;

constexpr std::int64_t kTrafficRefreshMs = 1000;

// The Tags pane lists this many tags without scrolling.
constexpr int kListedWithoutScrolling = 10;

const QString kDataTip = QStringLiteral(
    "Packets: reports accepted since Open (four numeric fields, each in range).\n"
    "Data: characters received and not yet used up: the start of a report still\n"
    "waiting for its end, or text without a report marker.\n"
    "Errors: fields that were not numbers or did not fit their range. A report without\n"
    "exactly four fields is dropped and is not counted as an error.");
const QString kTagsTip = QStringLiteral(
    "Tags Found: tags heard since Open.\n"
    "Active Tags: tags heard in the last three seconds, one line each:\n"
    "ID (current strength / average of the last ten samples).\n"
    "The current strength is the lowest heard since the tag last skipped a frame.");

// A caption without its mnemonic marker, as it reads on screen.
QString Caption(const QString& text) {
    QString caption = text;
    caption.remove(QLatin1Char('&'));
    return caption;
}

QString Latin1(const std::string& text) {
    // One char per received byte: Latin-1 maps every byte to the character of that code.
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// `wallMs` as the local clock time "10:42:13".
QString ClockTime(std::int64_t wallMs) {
    return QDateTime::fromMSecsSinceEpoch(wallMs).toString(QStringLiteral("HH:mm:ss"));
}

// The size of `text` as a plain label in `font` lays it out.
QSize PlainTextSize(const QFont& font, const QString& text) {
    QLabel probe;
    probe.setFont(font);
    probe.setTextFormat(Qt::PlainText);
    probe.setText(text);
    return probe.sizeHint();
}

// The length of each line of `text`, in characters.
QList<qsizetype> LineLengths(const QString& text) {
    QList<qsizetype> lengths;
    for (const QStringView line : QStringView(text).split(QLatin1Char('\n')))
        lengths.append(line.size());
    return lengths;
}

// The widest text the Data pane must show without scrolling.
QString WidestStatusText() {
    return QStringList{QLatin1String(kWidestStatusLine), QStringLiteral("Data: 4294967295"),
                       QStringLiteral("Errors: 2147483647")}
        .join(QStringLiteral("\r\n"));
}

QLabel* PlainLabel(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

frmVeltora::frmVeltora(std::unique_ptr<MonitorSession> session, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_session(session.release()),
      m_portLister(&SystemPorts) {
    setObjectName(QStringLiteral("frmVeltora"));
    setWindowTitle(QStringLiteral("Veltora"));
    m_session->setParent(this);
    // The Tags pane writes its text from the rows: the session makes none of bytes beside it.
    m_session->SetSummaryText(false);
    m_tagViewer = std::make_unique<TagViewer>(m_session->Intake(), m_session->KeepTagHistory(),
                                              m_session->SessionClock());
    BuildControls();
    connect(m_session, &MonitorSession::received, this, &frmVeltora::ShowReceived);
    connect(m_session, &MonitorSession::tagsChecked, this, [this](const TagSummary& summary) {
        // The text of a full table is tens of megabytes: one that stayed is not made again.
        if (m_session->LastSummaryChanged() || !m_lblTags->Shows(summary)) {
            m_lblTags->ShowSummary(summary);
        }
    });
    connect(m_session, &MonitorSession::tagTickDone, m_tagViewer.get(), &TagViewer::OnTagTick);
    connect(m_tagViewer.get(), &TagViewer::rawLinesAsked, this, &frmVeltora::ShowRawView);
    m_tagViewer->SetNames(&m_session->Names());
    connect(m_session, &MonitorSession::namesChanged, m_tagViewer.get(),
            &TagViewer::OnNamesChanged);
    connect(m_session, &MonitorSession::namesProblems, this, [this](const QStringList& problems) {
        // One box for a file's problems, however many lines are bad.
        constexpr qsizetype kShown = 10;
        QString text = problems.mid(0, kShown).join(QLatin1Char('\n'));
        if (problems.size() > kShown)
            text += QStringLiteral("\n(and %1 more)").arg(problems.size() - kShown);
        Report(text);
    });
    connect(m_session, &MonitorSession::logFailed, this, [this](const QString& message) {
        m_chkLog->setChecked(false);
        Report(message);
    });
    connect(m_session, &MonitorSession::linkLost, this, &frmVeltora::ShowLinkLost);
    connect(m_session, &MonitorSession::linkRestored, this, [this] {
        ShowReading();
        ShowTraffic();  // the rate again
    });
    connect(&m_session->Capture(), &CaptureControl::failed, this, &frmVeltora::Report);
    m_sbrStatus->SetSegment(QLatin1String(kPortSegment), QStringLiteral("Closed"));
    new CaptureMenu(
        *this, m_session->Capture(), [this] { return m_chkLog->isChecked(); }, *m_sbrStatus);
    // In the context menu beside the capture's entries, which shows its key too.
    auto* actRaw = new QAction(QStringLiteral("Raw lines\u2026"), this);
    actRaw->setObjectName(QStringLiteral("actRaw"));
    actRaw->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    connect(actRaw, &QAction::triggered, this, &frmVeltora::ShowRawView);
    addAction(actRaw);
    // The History tab shows the monitor's own history; another file opens from the context
    // menu or the tab.
    m_tagViewer->SetOwnHistory([this] {
        const HistoryWriter* writer = m_session->HistoryFile();
        return writer != nullptr ? QString::fromStdString(writer->Settings().path) : QString();
    });
    m_tagViewer->SetMissingAfterMs(m_session->Options().history.missingAfterSeconds * 1000);
    auto* openHistory = new QAction(QStringLiteral("Open history\u2026"), this);
    openHistory->setObjectName(QStringLiteral("actOpenHistory"));
    connect(openHistory, &QAction::triggered, m_tagViewer.get(), &TagViewer::OpenHistory);
    addAction(openHistory);
    if (MqttOutlet* outlet = m_session->Mqtt())
        m_mqtt = new WindowMqtt(*m_session, *outlet, Status(), this);
    const SessionOptions& options = m_session->Options();
    if (!options.port.isEmpty()) SetPortText(options.port);
    if (options.log) m_chkLog->setChecked(true);
    // The strip's lines depend on its width, so on the scale, which the strip's height may
    // lower to fit the screen, narrowing the strip: a few rounds settle it on any screen the
    // font leaves room on. On a smaller one the lines are those of the font's scale, and
    // the hint's last line may be cut.
    const double wanted = ComputeScale(false);
    int lines = StripLines(wanted);
    double fitted = ComputeScale(true, lines);
    for (int round = 0; round < 4 && fitted != wanted; ++round) {
        const int narrower = StripLines(fitted);
        if (narrower == lines) break;
        const double again = ComputeScale(true, narrower);
        // A strip that needs more lines at the scale they leave never settles.
        if (again != fitted && round == 3) break;
        lines = narrower;
        fitted = again;
    }
    const auto fitsTheScreen = [this](double scale, int stripLines) {
        const QScreen* on = screen();
        if (on == nullptr) return true;
        const int height = on->availableGeometry().marginsRemoved(kAssumedFrame).height();
        return Scaled(TwipsRect{0, 0, 0, kStripTop + kMargin}, scale).height() +
                   m_sbrStatus->HeightForLines(stripLines) <=
               height;
    };
    if (StripLines(fitted) > lines || !fitsTheScreen(fitted, lines)) {
        lines = StripLines(wanted);
        fitted = ComputeScale(true, lines);
    }
    m_sbrStatus->ReserveLines(lines);
    m_scale = fitted;
    PlaceControls();
}

int frmVeltora::StripLines(double scale) const {
    // The widest the reception segment gets: the hint and counts of ten digits.
    const QString widest = QLatin1String(kNotUnderstoodHint) +
                           QStringLiteral(
                               "; dropped since Open: 4294967295 reports without four fields, "
                               "4294967295 lines without \"RX: \"");
    const int reception = m_sbrStatus->LinesAt(widest, Scaled(kStrip, scale).width());
    const SessionOptions& options = m_session->Options();
    return kStripLines + reception + (options.capture.file.isEmpty() ? 0 : 1) +
           (options.mqtt ? 1 : 0);
}

frmVeltora::~frmVeltora() = default;

void frmVeltora::BuildControls() {
    m_lblPort = PlainLabel(QStringLiteral("Port:"), "lblPort", this);
    m_lblPort->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    m_txtPort = new QLineEdit(QStringLiteral("1"), this);
    m_txtPort->setObjectName(QStringLiteral("txtPort"));
    // The box is narrow: a device path shows only in part.
    m_txtPort->setToolTip(m_txtPort->text());
    connect(m_txtPort, &QLineEdit::textChanged, m_txtPort, &QLineEdit::setToolTip);
    m_portModel = new QStandardItemModel(this);
    m_portCompleter = new QCompleter(m_portModel, this);
    m_portCompleter->setObjectName(QStringLiteral("cmpPort"));
    // The list shows what each device is; the box gets its path only.
    m_portCompleter->setCompletionRole(kPortPathRole);
    m_portCompleter->setCaseSensitivity(Qt::CaseInsensitive);
    m_portCompleter->setFilterMode(Qt::MatchContains);
    m_txtPort->setCompleter(m_portCompleter);
    // Devices come and go (a reader plugged in): they are listed whenever the box is
    // entered, and not at start-up, where listing them costs more than a tenth of the time
    // to the window shown.
    m_txtPort->installEventFilter(this);

    m_cmdOpen = new QPushButton(QStringLiteral("&Open"), this);
    m_cmdOpen->setObjectName(QStringLiteral("cmdOpen"));
    m_cmdOpen->setAutoDefault(false);
    connect(m_cmdOpen, &QPushButton::clicked, this, &frmVeltora::OpenPort);
    // Enter in the port box opens the port typed; the Enter that picks an entry of the
    // completion list (the box hears it while the list is still up) only fills the box.
    connect(m_txtPort, &QLineEdit::returnPressed, this, [this] {
        if (!m_portCompleter->popup()->isVisible()) m_cmdOpen->click();
    });

    m_chkLog = new QCheckBox(QStringLiteral("&Log Data"), this);
    m_chkLog->setObjectName(QStringLiteral("chkLog"));
    connect(m_chkLog, &QCheckBox::toggled, this, &frmVeltora::LogToggled);

    m_cmdTags = new QPushButton(QStringLiteral("Tags\u2026"), this);
    m_cmdTags->setObjectName(QStringLiteral("cmdTags"));
    m_cmdTags->setAutoDefault(false);
    connect(m_cmdTags, &QPushButton::clicked, this, &frmVeltora::ShowTagView);
    auto* tagsKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_T), this);
    connect(tagsKey, &QShortcut::activated, this, &frmVeltora::ShowTagView);

    m_fraData = new PaneFrame(QStringLiteral("Data"), this);
    m_fraData->setObjectName(QStringLiteral("fraData"));
    m_fraData->setToolTip(kDataTip);
    m_lblData = PlainLabel(QString(), "lblData", m_fraData);
    m_lblData->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    m_fraTags = new PaneFrame(QStringLiteral("Tags"), this);
    m_fraTags->setObjectName(QStringLiteral("fraTags"));
    m_fraTags->setToolTip(kTagsTip);
    // A long or wide tag list scrolls inside the pane instead of being cut off.
    m_scrTags = new QScrollArea(m_fraTags);
    m_scrTags->setObjectName(QStringLiteral("scrTags"));
    m_scrTags->setFrameShape(QFrame::NoFrame);
    m_scrTags->setFocusPolicy(Qt::NoFocus);
    m_scrTags->setWidgetResizable(true);
    m_scrTags->viewport()->setAutoFillBackground(false);
    m_lblTags = new SummaryLabel();
    m_lblTags->setObjectName(QStringLiteral("lblTags"));
    m_lblTags->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_scrTags->setWidget(m_lblTags);
    // A double-click anywhere on the pane opens the tag view.
    m_fraTags->installEventFilter(this);
    m_scrTags->viewport()->installEventFilter(this);
    m_lblTags->installEventFilter(this);
    // After setWidget, which switches the fill on: the pane shows through, as in Data.
    m_lblTags->setAutoFillBackground(false);

    m_sbrStatus = new StatusStrip(this);
    m_sbrStatus->setObjectName(QStringLiteral("sbrStatus"));
    // The lines the session's options will show are made room for once the scale is known
    // (StripLines), so that a capture's or the broker's line coming later moves nothing.
    // The port, the traffic, then the log, even when logging starts before the port opens
    // (--log-file).
    m_sbrStatus->PlaceSegments({QLatin1String(kPortSegment), QLatin1String(kTrafficSegment),
                                QLatin1String(kReceptionSegment), QLatin1String(kLogSegment)});
    // The hint is too long for one line at any scale the layout takes.
    m_sbrStatus->WrapSegment(QLatin1String(kReceptionSegment));
    connect(m_sbrStatus, &StatusStrip::linesChanged, this, &frmVeltora::FitWindowHeight);
    // The history is only shown when it is not fine: off, retrying, or dropping.
    connect(m_session, &MonitorSession::secondTick, this, [this] {
        const HistoryState history = m_session->PresenceHistory();
        QString text = QString::fromStdString(history.problem);
        if (history.dropped > 0) {
            text += (text.isEmpty() ? QString() : QStringLiteral(", "));
            text += QStringLiteral("history dropped %1").arg(history.dropped);
        }
        if (text != m_sbrStatus->Segment(QLatin1String(kHistorySegment))) {
            m_sbrStatus->SetSegment(QLatin1String(kHistorySegment), text);
        }
    });

    // Labels and frames take no focus; Open is first, so it has the focus when shown.
    setTabOrder(m_cmdOpen, m_txtPort);
    setTabOrder(m_txtPort, m_chkLog);
    setTabOrder(m_chkLog, m_cmdTags);
    m_cmdOpen->setFocus(Qt::OtherFocusReason);

    // In every window of the program: Ctrl+Q ends it (closing this window, which releases
    // the port), Ctrl+W closes the window it is pressed in.
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    quit->setObjectName(QStringLiteral("shcQuit"));
    quit->setContext(Qt::ApplicationShortcut);
    connect(quit, &QShortcut::activated, this, &QWidget::close);
    auto* closeWindow = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    closeWindow->setObjectName(QStringLiteral("shcClose"));
    closeWindow->setContext(Qt::ApplicationShortcut);
    connect(closeWindow, &QShortcut::activated, this, [this] {
        QWidget* active = QApplication::activeWindow();
        (active != nullptr ? active : this)->close();
    });
}

double frmVeltora::ComputeScale(bool toScreen, int stripLines) const {
    ensurePolished();
    double scale = 1.0;
    // Raises the scale until `pixels` fit into `twips`.
    const auto need = [&scale](int pixels, int twips) {
        scale = std::max(scale, pixels * kTwipsPerPixel / twips);
    };
    const QFontMetrics fm(font());
    const int lineHeight = fm.lineSpacing();

    // The widest texts the panes must show, measured as a plain label lays them out
    // (its lines are rounded up from the font's fractional height).
    const auto measured = [this](const QString& text) { return PlainTextSize(font(), text); };
    const QSize statusSize = measured(WidestStatusText());
    need(statusSize.width() + 1, kDataLabel.width);
    need(statusSize.height(), kDataLabel.height);
    QString summary =
        QStringLiteral("Tags Found: 10\r\nActive Tags: 10\r\n--------------------\r\n");
    for (int i = 0; i < kListedWithoutScrolling; ++i) {
        summary += QLatin1String(kWidestTagLine) + QStringLiteral("\r\n");
    }
    const QSize summarySize = measured(summary);
    // Room for the vertical scroll bar too: a long list must not scroll sideways as well.
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_scrTags);
    need(summarySize.width() + 1 + scrollBar, kTagsLabel.width);
    need(summarySize.height(), kTagsLabel.height);

    // The frames' titles must stay clear of the labels inside them.
    need(m_fraData->contentsMargins().top(), kDataLabel.top);
    need(m_fraTags->contentsMargins().top(), kTagsLabel.top);

    need(fm.horizontalAdvance(m_lblPort->text()), kPortLabel.width);
    need(lineHeight, kPortLabel.height);
    // The port box need only show a port number; longer device names scroll.
    const int boxChrome = m_txtPort->minimumSizeHint().width() - fm.maxWidth();
    need(fm.horizontalAdvance(QStringLiteral("32767")) + boxChrome, kPortBox.width);
    need(m_txtPort->sizeHint().height(), kPortBox.height);
    // The style's preferred button width is a fashion, not a need: measure the caption.
    const int buttonChrome =
        2 * (style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, this) +
             style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this));
    need(fm.horizontalAdvance(Caption(m_cmdOpen->text())) + buttonChrome, kOpenButton.width);
    need(m_cmdOpen->sizeHint().height(), kOpenButton.height);
    need(fm.horizontalAdvance(m_cmdTags->text()) + buttonChrome, kTagsButton.width);
    need(m_chkLog->sizeHint().width(), kLogBox.width);
    need(m_chkLog->sizeHint().height(), kLogBox.height);

    // Two decimals are plenty, and keep the window's sizes reproducible.
    const double wanted = std::ceil(scale * 100.0) / 100.0;
    const QScreen* shownOn = screen();
    if (!toScreen || shownOn == nullptr) return wanted;
    // The window manager's frame is not known before the window is shown: the scale leaves
    // room for a generous one, so that the frame fits on the screen too.
    return FitScale(wanted, m_sbrStatus->HeightForLines(stripLines),
                    shownOn->availableGeometry().marginsRemoved(kAssumedFrame).size());
}

double frmVeltora::FitScale(double wanted, int stripHeight, QSize available) {
    // The window is kClient.width wide and, below the strip's top, the strip and a margin.
    const double byWidth = available.width() * kTwipsPerPixel / kClient.width;
    const double byHeight =
        (available.height() - stripHeight) * kTwipsPerPixel / (kStripTop + kMargin);
    // Rounded down, so the rounded sizes stay inside too.
    const double fits = std::floor(std::min(byWidth, byHeight) * 100.0) / 100.0;
    return std::max(0.5, std::min(wanted, fits));
}

QRect frmVeltora::Scaled(TwipsRect twips) const {
    return Scaled(twips, m_scale);
}

QRect frmVeltora::Scaled(TwipsRect twips, double scale) {
    // Both edges are rounded, so neighbouring controls meet exactly as in the twips layout.
    const auto px = [scale](int value) {
        return static_cast<int>(std::lround(value * scale / kTwipsPerPixel));
    };
    const int left = px(twips.left);
    const int top = px(twips.top);
    return {left, top, px(twips.left + twips.width) - left, px(twips.top + twips.height) - top};
}

void frmVeltora::PlaceControls() {
    m_lblPort->setGeometry(Scaled(kPortLabel));
    m_txtPort->setGeometry(Scaled(kPortBox));
    m_cmdOpen->setGeometry(Scaled(kOpenButton));
    m_chkLog->setGeometry(Scaled(kLogBox));
    m_cmdTags->setGeometry(Scaled(kTagsButton));
    m_fraData->setGeometry(Scaled(kDataFrame));
    m_lblData->setGeometry(Scaled(kDataLabel));
    m_dataBox = QSize();
    m_dataLineLengths.clear();
    FitDataBox(WidestStatusText());
    FitDataBox(m_lblData->text());
    m_fraTags->setGeometry(Scaled(kTagsFrame));
    m_scrTags->setGeometry(Scaled(kTagsLabel));
    FitWindowHeight();
}

void frmVeltora::ShowTagView() {
    m_tagViewer->Show();
}

void frmVeltora::ShowRawView() {
    if (!m_rawView) m_rawView = std::make_unique<RawView>(Intake().Lines());
    m_rawView->Refresh(Intake().DroppedReports());
    m_rawView->show();
    m_rawView->raise();
    m_rawView->activateWindow();
}

void frmVeltora::FitWindowHeight() {
    QRect strip = Scaled(kStrip);
    strip.setHeight(m_sbrStatus->HeightForLines(m_sbrStatus->ReservedLines()));
    m_sbrStatus->setGeometry(strip);
    const int height = strip.bottom() + 1 + Scaled(TwipsRect{0, 0, 0, kMargin}).height();
    setFixedSize(Scaled(kClient).width(), height);
}

void frmVeltora::SetPortText(const QString& portText) {
    m_txtPort->setText(portText);
}

void frmVeltora::SetPortLister(PortLister lister) {
    m_portLister = std::move(lister);
}

void frmVeltora::RefreshPortCompletions() {
    m_portModel->clear();
    const QList<PortEntry> entries = m_portLister ? m_portLister() : QList<PortEntry>();
    for (const PortEntry& entry : entries) {
        auto* item = new QStandardItem(entry.Label());
        item->setData(entry.path, kPortPathRole);
        item->setToolTip(entry.Label());
        m_portModel->appendRow(item);
    }
    // The popup is as wide as its longest entry (QCompleter makes it as wide as the box).
    QAbstractItemView* popup = m_portCompleter->popup();
    const int frame = 2 * popup->frameWidth();
    const int scrollBar = popup->verticalScrollBar()->sizeHint().width();
    int width = std::max(m_txtPort->width(), popup->sizeHintForColumn(0) + frame + scrollBar);
    if (const QScreen* shownOn = screen())
        width = std::min(width, shownOn->availableGeometry().width());
    popup->setMinimumWidth(width);
}

bool frmVeltora::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_txtPort && event->type() == QEvent::FocusIn) RefreshPortCompletions();
    if (event->type() == QEvent::MouseButtonDblClick &&
        (watched == m_fraTags || watched == m_lblTags || watched == m_scrTags->viewport())) {
        ShowTagView();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void frmVeltora::OpenPort() {
    if (m_session->Link() == nullptr) return;
    const QString failure = m_session->Open(m_txtPort->text());
    if (!failure.isEmpty()) {
        // Back to the port box, ready for a corrected text.
        m_txtPort->setFocus(Qt::OtherFocusReason);
        m_txtPort->selectAll();
        Report(failure);
        return;
    }
    m_lblData->clear();
    m_lblTags->clear();
    m_cmdOpen->setEnabled(false);
    m_txtPort->setEnabled(false);
    ShowReading();
    ShowTraffic();
}

void frmVeltora::FitDataBox(const QString& text) {
    // The label is far larger than its three short lines, and QLabel repaints all of its
    // contents rectangle at every change of text, ten times a second, with the frame
    // beneath it: margins over the part no text reaches keep that to the text's room. Each
    // digit is measured as the font's widest, so a count that keeps its number of digits
    // stays inside; a line longer than any before is measured again.
    const QList<qsizetype> lengths = LineLengths(text);
    if (m_dataLineLengths.size() < lengths.size()) m_dataLineLengths.resize(lengths.size());
    for (qsizetype i = 0; i < lengths.size(); ++i)
        m_dataLineLengths[i] = std::max(m_dataLineLengths[i], lengths[i]);
    const QFontMetrics fm(m_lblData->font());
    QChar widest = QLatin1Char('0');
    for (char digit = '1'; digit <= '9'; ++digit) {
        if (fm.horizontalAdvance(QLatin1Char(digit)) > fm.horizontalAdvance(widest))
            widest = QLatin1Char(digit);
    }
    QString wide = text;
    for (QChar& c : wide) {
        if (c.isDigit()) c = widest;
    }
    m_dataBox = m_dataBox.expandedTo(PlainTextSize(m_lblData->font(), wide));
    const QSize room = m_lblData->size();
    const QMargins margins(0, 0, std::max(0, room.width() - m_dataBox.width()),
                           std::max(0, room.height() - m_dataBox.height()));
    if (m_lblData->contentsMargins() != margins) m_lblData->setContentsMargins(margins);
}

void frmVeltora::ShowReceived(const ReceiveFigures& figures) {
    if (figures.status) {
        const QString text = Latin1(*figures.status);
        const QList<qsizetype> lengths = LineLengths(text);
        bool longer = lengths.size() > m_dataLineLengths.size();
        for (qsizetype i = 0; !longer && i < lengths.size(); ++i)
            longer = lengths[i] > m_dataLineLengths[i];
        if (longer) FitDataBox(text);
        m_lblData->setText(text);
    }
    const std::int64_t now = m_session->SessionClock().Now().monotonicMs;
    // The rate changes a little at every tick; redrawn once a second it still reads live,
    // at a tenth of the strip's repaints.
    if (now - m_trafficShownMs >= kTrafficRefreshMs ||
        Intake().rsTags().UnaddedPackets() != m_shownUnadded) {
        ShowTraffic();
    }
    // The hint and the first drop at once; later counts, like the rate, once a second.
    const bool counted = figures.droppedReports != m_shownDropped.first ||
                         figures.unmarkedLines != m_shownDropped.second;
    const bool firstDrop = m_shownDropped == std::pair<std::int64_t, std::int64_t>{0, 0};
    if (figures.notUnderstood != m_hintShown ||
        (counted && (firstDrop || now - m_receptionShownMs >= kTrafficRefreshMs)))
        ShowReception(figures);
    if (m_rawView) m_rawView->OnReceived(now, figures.droppedReports);
}

void frmVeltora::ShowReception(const ReceiveFigures& figures) {
    m_receptionShownMs = m_session->SessionClock().Now().monotonicMs;
    m_hintShown = figures.notUnderstood;
    m_shownDropped = {figures.droppedReports, figures.unmarkedLines};
    QStringList parts;
    if (figures.notUnderstood) parts << QLatin1String(kNotUnderstoodHint);
    if (figures.droppedReports != 0 || figures.unmarkedLines != 0) {
        parts << QStringLiteral(
                     "dropped since Open: %1 %2 without four fields, %3 %4 without "
                     "\"RX: \"")
                     .arg(figures.droppedReports)
                     .arg(figures.droppedReports == 1 ? QStringLiteral("report")
                                                      : QStringLiteral("reports"))
                     .arg(figures.unmarkedLines)
                     .arg(figures.unmarkedLines == 1 ? QStringLiteral("line")
                                                     : QStringLiteral("lines"));
    }
    QString text = parts.join(QStringLiteral("; "));
    m_sbrStatus->SetSegment(QLatin1String(kReceptionSegment), text);
}

void frmVeltora::Report(const QString& message) {
    QMetaObject::invokeMethod(
        this, [this, message] { ShowReport(message); }, Qt::QueuedConnection);
}

void frmVeltora::ShowReport(const QString& message) {
    auto* box =
        new QMessageBox(QMessageBox::Warning, windowTitle(), message, QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() is window-modal without an event loop of its own: the ticks go on meanwhile.
    box->open();
    emit reported(message);
}

void frmVeltora::ShowLinkLost(const QString& device) {
    m_sbrStatus->SetSegment(QLatin1String(kPortSegment),
                            QStringLiteral("Reader %1 gone at %2, trying again every second")
                                .arg(device, ClockTime(m_session->LastOutageWallMs())));
    ShowTraffic();
}

void frmVeltora::ShowReading() {
    m_sbrStatus->SetSegment(QLatin1String(kPortSegment), QStringLiteral("Reading %1, %2 8N1")
                                                             .arg(m_session->Device())
                                                             .arg(m_session->Options().baud));
}

void frmVeltora::ShowTraffic() {
    m_trafficShownMs = m_session->SessionClock().Now().monotonicMs;
    const std::optional<double> rate = m_session->ReportsPerSecond();
    const int outages = m_session->Outages();
    // While the reader is gone there is no rate to speak of: only the outages are shown.
    QStringList parts;
    if (m_session->Reading())
        parts << QStringLiteral("%1 reports/s").arg(rate.value_or(0.0), 0, 'f', 1);
    if (outages == 0) {
        parts << QStringLiteral("no outages");
    } else {
        parts << QStringLiteral("%1 %2, the last at %3")
                     .arg(outages)
                     .arg(outages == 1 ? QStringLiteral("outage") : QStringLiteral("outages"))
                     .arg(ClockTime(m_session->LastOutageWallMs()));
    }
    // Rare (a table filled to its cap), so on the traffic line rather than a line of its own.
    const std::int64_t unadded = Intake().rsTags().UnaddedPackets();
    if (unadded != 0) parts << QStringLiteral("%1 not added (tag table full)").arg(unadded);
    const QString text = parts.join(QStringLiteral(", "));
    m_sbrStatus->SetSegment(QLatin1String(kTrafficSegment), text);
    if (unadded != m_shownUnadded) {
        m_shownUnadded = unadded;
        m_fraData->setToolTip(
            unadded == 0
                ? kDataTip
                : kDataTip + QStringLiteral("\n\nNot added: %1 reports of tags new to a full tag "
                                            "table (%2 rows). They are counted above and "
                                            "logged, but in no row.")
                                 .arg(unadded)
                                 .arg(Intake().rsTags().MaxRows()));
    }
}

void frmVeltora::LogToggled(bool checked) {
    if (const QString failure = m_session->SetLogging(checked); !failure.isEmpty()) {
        m_chkLog->setChecked(false);  // runs this again, unchecked
        Report(failure);
        return;
    }
    if (checked) {
        m_sbrStatus->SetSegment(
            QLatin1String(kLogSegment),
            QStringLiteral("Logging to %1").arg(QFile::decodeName(Intake().Log().Path().c_str())));
    } else {
        m_sbrStatus->SetSegment(QLatin1String(kLogSegment), QString());
    }
}

void frmVeltora::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Styles draw the focus ring only once the keyboard has moved the focus (and showing
    // a window forgets that it has); the user should see from the start that Space
    // presses Open.
    setAttribute(Qt::WA_KeyboardFocusChange);
}

void frmVeltora::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (!isVisible()) return;
    // Once framed, the frame is kept wholly on the screen (a manager may place it at the
    // top left with its title bar above the screen); the size is the layout's and stays.
    const QRect frame = frameGeometry();
    const QRect client = geometry();
    if (frame == client) return;
    const QMargins margins(client.left() - frame.left(), client.top() - frame.top(),
                           frame.right() - client.right(), frame.bottom() - client.bottom());
    QScreen* on = QGuiApplication::screenAt(client.center());
    if (on == nullptr) on = screen();
    if (on == nullptr) return;
    const QRect fitted = FitOnScreen(client, margins, on->availableGeometry(), client.size());
    if (fitted.topLeft() != client.topLeft())
        move(fitted.topLeft() - QPoint(margins.left(), margins.top()));
}

void frmVeltora::closeEvent(QCloseEvent* event) {
    // The port is released now rather than at exit, and the broker told "offline".
    m_session->Stop();
    m_tagViewer->CloseView();
    if (m_rawView) m_rawView->close();
    event->accept();
    // A tool window does not count as a last window, so closing it would not end the
    // program by itself.
    QCoreApplication::quit();
}

}  // namespace veltora
