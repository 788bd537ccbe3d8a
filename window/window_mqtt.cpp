/*
 * Turns the outlet's state, last reason and drop count into one line of text for the status strip.
 * Outlet state changes, the session's second tick and its opening all lead to UpdateStateText,
 * which rebuilds the line and passes it on only when it differs.
 */
#include "window/window_mqtt.h"

#include <cstdio>

#include "mqtt/mqtt_outlet.h"
#include "session/monitor_session.h"
#include "window/status_strip.h"

namespace veltora {

WindowMqtt::WindowMqtt(MonitorSession& session, MqttOutlet& outlet, StatusStrip& strip,
                       QObject* parent)
    : QObject(parent), m_outlet(outlet), m_strip(strip) {
    connect(&m_outlet, &MqttOutlet::failed, this, [](const QString& message) {
        std::fprintf(stderr, "veltora: %s\n", qPrintable(message));
    });
    connect(&m_outlet, &MqttOutlet::stateChanged, this, [this](bool, const QString& reason) {
        // Stored before the rebuild, because StateText reads it.
        m_reason = reason;
        UpdateStateText();
    });
    // The drop count, and the start at Open.
    connect(&session, &MonitorSession::secondTick, this, &WindowMqtt::UpdateStateText);
    connect(&session, &MonitorSession::opened, this, &WindowMqtt::UpdateStateText);
    m_stateText = StateText();
    m_strip.SetSegment(QLatin1String(kMqttSegment), m_stateText);
}

QString WindowMqtt::StateText() const {
    const QString state = m_outlet.StateWord();
    if (state == QLatin1String("off")) return QStringLiteral("MQTT off");
    QString text = QStringLiteral("MQTT %1").arg(state);
    // With reason "refused" and 3 drops the line becomes "MQTT down (refused), 3 dropped"; an
    // empty reason leaves out the brackets.
    if (state == QLatin1String("down") && !m_reason.isEmpty())
        text += QStringLiteral(" (%1)").arg(m_reason);
    // arg() applies to this literal alone, so a "%1" inside the reason stays as it is.
    return text + QStringLiteral(", %1 dropped").arg(m_outlet.Dropped());
}

void WindowMqtt::UpdateStateText() {
    const QString text = StateText();
    if (text == m_stateText) return;
    m_stateText = text;
    m_strip.SetSegment(QLatin1String(kMqttSegment), text);
    emit stateTextChanged(text);
}

}  // namespace veltora
