#pragma once
// The broker's line on the window's status strip: the session publishes, this shows how.

#include <QObject>
#include <QString>

namespace veltora {

class MonitorSession;
class MqttOutlet;
class StatusStrip;

// The window's status strip segment that shows the broker's state.
inline constexpr const char* kMqttSegment = "mqtt";

class WindowMqtt final : public QObject {
    Q_OBJECT
public:
    // Shows `outlet`'s state (the session's) in `strip`, refreshed at the session's second
    // tick and whenever the broker comes or goes; failures go to standard error too, as the
    // window may be started from a terminal. All three must outlive this.
    WindowMqtt(MonitorSession& session, MqttOutlet& outlet, StatusStrip& strip,
               QObject* parent = nullptr);

    // "MQTT off" before the port is open, "MQTT up, N dropped" or "MQTT down (why), N
    // dropped".
    QString StateText() const;

signals:
    // StateText changed.
    void stateTextChanged(const QString& text);

private:
    void UpdateStateText();

    MqttOutlet& m_outlet;
    StatusStrip& m_strip;
    QString m_reason;
    QString m_stateText;
};

}  // namespace veltora
