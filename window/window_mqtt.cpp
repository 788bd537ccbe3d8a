#include "window/window_mqtt.h"

#include <cstdio>

#include "window/frm_veltora.h"
#include "window/status_strip.h"

namespace veltora {

WindowMqtt::WindowMqtt(frmVeltora& window, PortLink& link, Clock& clock,
                       const MqttSettings& settings, QObject* parent)
    : QObject(parent), m_window(window), m_link(&link), m_outlet(settings, clock) {
    MqttOutlet* outlet = &m_outlet;
    window.Intake().AddPacketObserver(
        [outlet](const PacketFields& packet, const ClockReading& reading) {
            outlet->OnPacket(packet, reading);
        });
    connect(&window, &frmVeltora::tagsChecked, this,
            [outlet](const std::string& summary) { outlet->OnTagSummary(summary); });
    connect(&link, &PortLink::linkLost, this, [this] { m_reading = false; });
    connect(&link, &PortLink::linkRestored, this, [this] { m_reading = true; });
    // Failures go to standard error too: the window may be started from a terminal.
    connect(&m_outlet, &MqttOutlet::failed, this, [](const QString& message) {
        std::fprintf(stderr, "veltora: %s\n", qPrintable(message));
    });
    connect(&m_outlet, &MqttOutlet::stateChanged, this, [this](bool, const QString& reason) {
        m_reason = reason;
        UpdateStateText();
    });
    m_stateText = StateText();
    m_window.Status().SetSegment(QLatin1String(kMqttSegment), m_stateText);
    m_tmrSecond.setInterval(1000);
    connect(&m_tmrSecond, &QTimer::timeout, this, &WindowMqtt::EverySecond);
    m_tmrSecond.start();
}

void WindowMqtt::EverySecond() {
    if (!m_outlet.IsStarted()) {
        if (m_link.isNull() || m_link->DeviceName().isEmpty()) return;
        m_reading = true;
        m_outlet.Start(m_link->DeviceName());
    }
    const PacketIntake& intake = m_window.Intake();
    StatusFigures figures;
    figures.packets = intake.dPackets();
    figures.errors = intake.lErrors();
    figures.data = intake.sBuffer().size();
    figures.reading = m_reading && !m_link.isNull();
    m_outlet.OnStatus(figures);
    UpdateStateText();  // the drop count
}

QString WindowMqtt::StateText() const {
    const QString state = m_outlet.StateWord();
    if (state == QLatin1String("off")) return QStringLiteral("MQTT off");
    QString text = QStringLiteral("MQTT %1").arg(state);
    if (state == QLatin1String("down") && !m_reason.isEmpty())
        text += QStringLiteral(" (%1)").arg(m_reason);
    return text + QStringLiteral(", %1 dropped").arg(m_outlet.Dropped());
}

void WindowMqtt::UpdateStateText() {
    const QString text = StateText();
    if (text == m_stateText) return;
    m_stateText = text;
    m_window.Status().SetSegment(QLatin1String(kMqttSegment), text);
    emit stateTextChanged(text);
}

}  // namespace veltora
