#include "window/frm_veltora.h"

#include "window/pane_frame.h"
#include "window/summary_label.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCompleter>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSerialPortInfo>
#include <QStringListModel>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace veltora {
namespace {

constexpr double kTwipsPerPixel = 15.0;

constexpr TwipsRect kClient{0, 0, 4695, 2535};
constexpr TwipsRect kPortLabel{120, 120, 375, 255};
constexpr TwipsRect kPortBox{600, 120, 495, 285};
constexpr TwipsRect kOpenButton{1200, 120, 1095, 375};
constexpr TwipsRect kLogBox{3000, 120, 1095, 255};
constexpr TwipsRect kDataFrame{120, 600, 2175, 1815};
constexpr TwipsRect kDataLabel{120, 360, 1935, 1335};
constexpr TwipsRect kTagsFrame{2400, 600, 2175, 1815};
constexpr TwipsRect kTagsLabel{120, 360, 1815, 1335};
// The lost-reader notice gets its own strip below the panes, as wide as both, with the
// same margin as the rest of the window.
constexpr int kMargin = 120;
constexpr TwipsRect kLostNotice{kMargin, kClient.height, kClient.width - 2 * kMargin, 255};

constexpr int kCheckBufferMs = 100;
constexpr int kCheckTagsMs = 500;

// Lines of the widest receive status and tag summary the panes are sized for.
constexpr int kStatusLines = 3;
constexpr int kSummaryLinesWithOneTag = 4;

QString Latin1(const std::string& text) {
    // One char per received byte: Latin-1 maps every byte to the character of that code.
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* PlainLabel(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

frmVeltora::frmVeltora(std::unique_ptr<PortLink> oCom, Clock& clock, PacketLog log,
                       QWidget* parent)
    : QWidget(parent,
              Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                  Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_intake(clock, std::move(log)),
      m_oCom(oCom.release()) {
    setObjectName(QStringLiteral("frmVeltora"));
    setWindowTitle(QStringLiteral("Veltora"));
    BuildControls();
    if (m_oCom != nullptr) {
        m_oCom->setParent(this);
        m_oCom->setObjectName(QStringLiteral("oCom"));
        // The link's port is the port box's "1" until Open hands it what was typed.
        m_oCom->SetCommPort(m_txtPort->text());
        connect(m_oCom, &PortLink::linkLost, this, &frmVeltora::ShowLinkLost);
        connect(m_oCom, &PortLink::linkRestored, this, &frmVeltora::HideLinkLost);
    }
    m_scale = ComputeScale();
    PlaceControls();
}

frmVeltora::~frmVeltora() = default;

void frmVeltora::BuildControls() {
    m_lblPort = PlainLabel(QStringLiteral("Port:"), "lblPort", this);
    m_lblPort->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    m_txtPort = new QLineEdit(QStringLiteral("1"), this);
    m_txtPort->setObjectName(QStringLiteral("txtPort"));
    m_portCompleter = new QCompleter(this);
    m_portCompleter->setModel(new QStringListModel(m_portCompleter));
    m_portCompleter->setCaseSensitivity(Qt::CaseInsensitive);
    m_portCompleter->setFilterMode(Qt::MatchContains);
    m_txtPort->setCompleter(m_portCompleter);
    // Devices come and go (a reader plugged in): they are listed whenever the box is
    // entered, and not at start-up, where listing them costs more than a tenth of the time
    // to the window shown.
    m_txtPort->installEventFilter(this);

    m_cmdOpen = new QPushButton(QStringLiteral("Open"), this);
    m_cmdOpen->setObjectName(QStringLiteral("cmdOpen"));
    m_cmdOpen->setAutoDefault(false);
    connect(m_cmdOpen, &QPushButton::clicked, this, &frmVeltora::OpenPort);

    m_chkLog = new QCheckBox(QStringLiteral("Log Data"), this);
    m_chkLog->setObjectName(QStringLiteral("chkLog"));

    m_fraData = new PaneFrame(QStringLiteral("Data"), this);
    m_fraData->setObjectName(QStringLiteral("fraData"));
    m_lblData = PlainLabel(QString(), "lblData", m_fraData);
    m_lblData->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    m_fraTags = new PaneFrame(QStringLiteral("Tags"), this);
    m_fraTags->setObjectName(QStringLiteral("fraTags"));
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
    // After setWidget, which switches the fill on: the pane shows through, as in Data.
    m_lblTags->setAutoFillBackground(false);

    m_lblLost = PlainLabel(QString(), "lblLost", this);
    m_lblLost->setWordWrap(true);
    m_lblLost->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_lblLost->hide();

    m_tmrCheckBuffer = new QTimer(this);
    m_tmrCheckBuffer->setObjectName(QStringLiteral("tmrCheckBuffer"));
    m_tmrCheckBuffer->setInterval(kCheckBufferMs);
    connect(m_tmrCheckBuffer, &QTimer::timeout, this, &frmVeltora::CheckBuffer);

    m_tmrCheckTags = new QTimer(this);
    m_tmrCheckTags->setObjectName(QStringLiteral("tmrCheckTags"));
    m_tmrCheckTags->setInterval(kCheckTagsMs);
    connect(m_tmrCheckTags, &QTimer::timeout, this, &frmVeltora::CheckTags);

    // Labels and frames take no focus; Open is first, so it has the focus when shown.
    setTabOrder(m_cmdOpen, m_txtPort);
    setTabOrder(m_txtPort, m_chkLog);
    m_cmdOpen->setFocus(Qt::OtherFocusReason);
}

double frmVeltora::ComputeScale() const {
    ensurePolished();
    double scale = 1.0;
    // Raises the scale until `pixels` fit into `twips`.
    const auto need = [&scale](int pixels, int twips) {
        scale = std::max(scale, pixels * kTwipsPerPixel / twips);
    };
    const QFontMetrics fm(font());
    const int lineHeight = fm.lineSpacing();

    const int statusWidth = std::max({fm.horizontalAdvance(QLatin1String(kWidestStatusLine)),
                                      fm.horizontalAdvance(QStringLiteral("Data: 4294967295")),
                                      fm.horizontalAdvance(QStringLiteral("Errors: 2147483647"))});
    need(statusWidth + 1, kDataLabel.width);
    need(kStatusLines * lineHeight, kDataLabel.height);
    need(fm.horizontalAdvance(QLatin1String(kWidestTagLine)) + 1, kTagsLabel.width);
    need(kSummaryLinesWithOneTag * lineHeight, kTagsLabel.height);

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
    const int buttonChrome = 2 * (style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, this) +
                                  style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this));
    need(fm.horizontalAdvance(m_cmdOpen->text()) + buttonChrome, kOpenButton.width);
    need(m_cmdOpen->sizeHint().height(), kOpenButton.height);
    need(m_chkLog->sizeHint().width(), kLogBox.width);
    need(m_chkLog->sizeHint().height(), kLogBox.height);

    // Two decimals are plenty, and keep the window's sizes reproducible.
    return std::ceil(scale * 100.0) / 100.0;
}

QRect frmVeltora::Scaled(TwipsRect twips) const {
    // Both edges are rounded, so neighbouring controls meet exactly as in the twips layout.
    const auto px = [this](int value) {
        return static_cast<int>(std::lround(value * m_scale / kTwipsPerPixel));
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
    m_fraData->setGeometry(Scaled(kDataFrame));
    m_lblData->setGeometry(Scaled(kDataLabel));
    m_fraTags->setGeometry(Scaled(kTagsFrame));
    m_scrTags->setGeometry(Scaled(kTagsLabel));
    FitWindowHeight();
}

void frmVeltora::FitWindowHeight() {
    const QRect client = Scaled(kClient);
    int height = client.height();
    if (m_lblLost->isVisibleTo(this)) {
        QRect notice = Scaled(kLostNotice);
        notice.setHeight(std::max(notice.height(), m_lblLost->heightForWidth(notice.width())));
        m_lblLost->setGeometry(notice);
        height = notice.bottom() + 1 + Scaled(TwipsRect{0, 0, 0, kMargin}).height();
    }
    setFixedSize(client.width(), height);
}

void frmVeltora::SetPortText(const QString& portText) { m_txtPort->setText(portText); }

void frmVeltora::RefreshPortCompletions() {
    QStringList devices;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& port : ports) devices << port.systemLocation();
    devices.sort();
    static_cast<QStringListModel*>(m_portCompleter->model())->setStringList(devices);
}

bool frmVeltora::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_txtPort && event->type() == QEvent::FocusIn) RefreshPortCompletions();
    return QWidget::eventFilter(watched, event);
}

void frmVeltora::OpenPort() {
    if (m_oCom == nullptr) return;
    m_intake.dbBuildRS();
    m_oCom->SetCommPort(m_txtPort->text());
    const QString failure = m_oCom->PortOpen();
    if (!failure.isEmpty()) {
        // Back to the port box, ready for a corrected text.
        m_txtPort->setFocus(Qt::OtherFocusReason);
        m_txtPort->selectAll();
        Report(failure);
        return;
    }
    m_tmrCheckBuffer->start();
    m_tmrCheckTags->start();
    m_lblData->clear();
    m_lblTags->clear();
    m_cmdOpen->setEnabled(false);
    m_txtPort->setEnabled(false);
}

void frmVeltora::CheckBuffer() {
    if (m_oCom == nullptr) return;
    const PacketIntake::Tick tick = m_intake.CheckBuffer(*m_oCom, m_chkLog->isChecked());
    if (tick.status) m_lblData->setText(Latin1(*tick.status));
    if (tick.logFailure) {
        m_chkLog->setChecked(false);
        Report(QString::fromLocal8Bit(tick.logFailure->data(),
                                      static_cast<qsizetype>(tick.logFailure->size())));
    }
}

void frmVeltora::CheckTags() {
    if (const std::optional<std::string> summary = m_intake.CheckTags()) {
        m_lblTags->setText(Latin1(*summary));
    }
}

void frmVeltora::Report(const QString& message) {
    QMetaObject::invokeMethod(
        this, [this, message] { ShowReport(message); }, Qt::QueuedConnection);
}

void frmVeltora::ShowReport(const QString& message) {
    auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), message, QMessageBox::Ok,
                                this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() is window-modal without an event loop of its own: the ticks go on meanwhile.
    box->open();
    emit reported(message);
}

void frmVeltora::ShowLinkLost(const QString& device, const QString& reason) {
    QString notice = QStringLiteral("The reader on %1 is gone").arg(device);
    if (!reason.isEmpty()) notice += QStringLiteral(" (%1)").arg(reason);
    notice += QStringLiteral(". Waiting for it to come back...");
    m_lblLost->setText(notice);
    m_lblLost->show();
    FitWindowHeight();
}

void frmVeltora::HideLinkLost() {
    m_lblLost->hide();
    m_lblLost->clear();
    FitWindowHeight();
}

void frmVeltora::closeEvent(QCloseEvent* event) {
    m_tmrCheckBuffer->stop();
    m_tmrCheckTags->stop();
    // Release the port now rather than at exit.
    delete m_oCom;
    m_oCom = nullptr;
    event->accept();
    // A tool window does not count as a last window, so closing it would not end the
    // program by itself.
    QCoreApplication::quit();
}

}  // namespace veltora
