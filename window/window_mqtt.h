#pragma once
// Publishing to MQTT from the window: the window's intake and ticks feed an MqttOutlet.

#include <QObject>
#include <QPointer>
#include <QTimer>

#include "intake/clock.h"
#include "mqtt/mqtt_outlet.h"
#include "mqtt/mqtt_settings.h"
#include "serial/port_link.h"

namespace veltora {

class frmVeltora;

// The window's status strip segment that shows the broker's state.
inline constexpr const char* kMqttSegment = "mqtt";

class WindowMqtt final : public QObject {
    Q_OBJECT
public:
    // Publishes what `window` accepts and shows. `link` is the window's link: its device
    // names the default topic, so the connection starts once the port is open. `clock`
    // must outlive this.
    WindowMqtt(frmVeltora& window, PortLink& link, Clock& clock, const MqttSettings& settings,
               QObject* parent = nullptr);

    // The once-a-second tick: starts publishing once the port is open, then the counters.
    void EverySecond();

    MqttOutlet& Outlet() noexcept { return m_outlet; }

    // The broker's state, shown in the window's status strip (segment kMqttSegment):
    // "MQTT off" before the port is open, "MQTT up, N dropped" or "MQTT down (why), N
    // dropped".
    QString StateText() const;

signals:
    // StateText changed.
    void stateTextChanged(const QString& text);

private:
    void UpdateStateText();

    frmVeltora& m_window;
    QPointer<PortLink> m_link;
    MqttOutlet m_outlet;
    bool m_reading = false;
    QString m_reason;
    QString m_stateText;
    QTimer m_tmrSecond;
};

}  // namespace veltora
