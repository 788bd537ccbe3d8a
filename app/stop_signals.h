#pragma once
// SIGTERM, SIGINT and SIGHUP for both faces, acted on by the event loop between ticks: the
// handler only writes the signal's number to a pipe, which a socket notifier reads.

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <memory>

namespace veltora {

class StopSignals final : public QObject {
    Q_OBJECT
public:
    // Needs the application object (the notifier runs on its event loop). One at a time.
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Installs the handlers for SIGTERM, SIGINT and SIGHUP. On failure installs none and
    // returns why; empty on success.
    QString Install();

signals:
    // One of the three arrived (its number), emitted from the event loop.
    void arrived(int signal);

private:
    void Drain();

    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace veltora
