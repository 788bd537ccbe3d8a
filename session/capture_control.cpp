/*
 * Runs one capture at a time against the attached link. Start either opens the file at once or
 * parks the path until PortOpened, and both ways end in Open. From then on the tap passes what the
 * receive tick reads to the capture, while the Begin and End calls frame each tick with one held
 * clock reading, shared through m_now. Each Begin must therefore come before its End. Failures are
 * picked up from the capture after a tick or a link change and turned into a status and a signal.
 */
#include "session/capture_control.h"

#include <QFile>
#include <string>
#include <utility>

#include "capture/byte_size.h"

namespace veltora {
namespace {

// What Source() reads while no link is attached.
class NoLink final : public SerialLink {
public:
    std::int64_t InBufferCount() override { return 0; }
    std::string Input() override { return {}; }
};

NoLink g_noLink;

QString Local(const std::string& text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

CaptureControl::CaptureControl(Clock& source, QObject* parent)
    : QObject(parent), m_clock(source), m_now(m_clock.Now()) {}

CaptureControl::~CaptureControl() = default;

void CaptureControl::Attach(PortLink& link) {
    m_link = &link;
    m_tap = std::make_unique<CaptureTap>(link, m_capture, m_clock);
    connect(&link, &PortLink::linkLost, this, [this](const QString&, const QString& reason) {
        m_lost = true;
        m_lostReason = reason;
        // The loss is also remembered in m_lost, because a capture opened later in the outage has
        // to begin with it.
        if (m_capture.Active()) m_capture.Lost(reason.toStdString(), m_clock.Hold());
        TakeFailure();
    });
    connect(&link, &PortLink::linkRestored, this, [this](const QString&) {
        m_lost = false;
        if (m_capture.Active()) m_capture.Back(m_clock.Hold());
        TakeFailure();
    });
    // The window releases its port when closed: the capture ends with it.
    connect(&link, &QObject::destroyed, this, [this] {
        // The tap was built on the link, so it goes first, before the capture is closed.
        m_tap.reset();
        m_link = nullptr;
        if (m_capture.Active()) m_capture.Close();
        m_pending.clear();
    });
}

SerialLink& CaptureControl::Source() noexcept {
    if (m_tap) return *m_tap;
    return g_noLink;
}

// TtyLink keeps its device name through a loss, so this stays true while it retries and a capture
// can start during an outage.
bool CaptureControl::PortIsOpen() const {
    // A link names its device only once a PortOpen has succeeded.
    return m_link != nullptr && !m_link->DeviceName().isEmpty();
}

QString CaptureControl::Start(const QString& path, bool logging) {
    m_capture.Close();
    m_capture.TakeFailure();  // a failure to finish the capture being replaced is not news
    m_pending.clear();
    m_path = path;
    if (!PortIsOpen()) {
        m_pending = path;
        SetStatus(QStringLiteral("Capture to %1 starts when the port opens").arg(path));
        return {};
    }
    return Open(path, logging);
}

void CaptureControl::PortOpened(bool logging) {
    if (m_pending.isEmpty() || !PortIsOpen()) return;
    // Emptied before the attempt, so a file that fails to open is not tried again at the next port
    // opening.
    const QString path = std::exchange(m_pending, QString());
    Open(path, logging);
}

// Both callers check PortIsOpen first, since m_link is used here without a null check.
QString CaptureControl::Open(const QString& path, bool logging) {
    m_now = m_clock.Hold();
    const std::string error = m_capture.Open(QFile::encodeName(path).toStdString(),
                                             m_link->DeviceName().toLocal8Bit().toStdString(),
                                             m_now, logging, m_maxBytes);
    if (!error.empty()) {
        const QString message = Local(error);
        SetStatus(QString());
        emit failed(message);
        return message;
    }
    // Started while the reader is away: the replay shows it gone from the start too.
    if (m_lost) m_capture.Lost(m_lostReason.toStdString(), m_now);
    ShowSize();
    return {};
}

void CaptureControl::Stop() {
    m_pending.clear();
    m_capture.Close();
    // Dropped unread, so a failure while finishing cannot surface at a later tick.
    m_capture.TakeFailure();
    SetStatus(QString());
}

void CaptureControl::BeginReceive(bool logging) {
    // Held even with no capture active, as the intake reads the same clock.
    m_now = m_clock.Hold();
    if (m_capture.Active()) m_capture.Logging(logging, m_now);
}

void CaptureControl::EndReceive() {
    if (!m_capture.Active()) return;
    m_capture.ReceiveTick(m_now);
    TakeFailure();
}

void CaptureControl::BeginTags() {
    m_now = m_clock.Hold();
}

void CaptureControl::EndTags() {
    if (!m_capture.Active()) return;
    m_capture.TagTick(m_now);
    TakeFailure();
    // Asked again because a failure just taken has put its reason in the status, which the size
    // line would overwrite.
    if (m_capture.Active()) ShowSize();
}

void CaptureControl::TakeFailure() {
    if (const std::optional<std::string> failure = m_capture.TakeFailure()) {
        const QString message = Local(*failure);
        SetStatus(message);
        emit failed(message);
    }
}

void CaptureControl::ShowSize() {
    SetStatus(QStringLiteral("Capturing to %1: %2 of %3")
                  .arg(m_path, QString::fromStdString(FormatByteSize(m_capture.Size())),
                       QString::fromStdString(FormatByteSize(m_maxBytes))));
}

void CaptureControl::SetStatus(const QString& text) {
    // Growth too small to change the formatted size gives the same text, so no signal goes out.
    if (text == m_status) return;
    m_status = text;
    emit statusChanged(m_status);
}

}  // namespace veltora
