#pragma once
// The page and its read-only API, served from a source (a monitor's session or the site) on
// the main event loop: every handler is short (a JSON text built from the last tick's
// summary, bounded in rows), so a tick is never held up for long. Live messages go out over
// WebSockets on /api/v1/events.
//
// Qt HttpServer has no size, rate or connection settings; every socket is therefore
// accepted here and its bytes pass a RequestGate before the server parses them.

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHttpServerRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QUrlQuery>
#include <QWebSocket>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "web/history_worker.h"
#include "web/request_gate.h"
#include "web/web_auth.h"
#include "web/web_settings.h"
#include "web/web_source.h"

QT_BEGIN_NAMESPACE
class QSslConfiguration;
QT_END_NAMESPACE

namespace veltora {

class MonitorSession;
class SocketGate;

// The most active tags a live message lists (the page's Now view).
inline constexpr std::size_t kLiveTagRows = 500;
// The most events one live message carries; it says how many more there were.
inline constexpr std::size_t kMostEventsAMessage = 1000;

struct WebLimits {
    GateLimits gate;
    std::size_t connections = 512;    // sockets open at once, WebSockets included
    std::size_t webSockets = 256;     // live clients at once
    qint64 sendBuffer = 1024 * 1024;  // a client with more unsent than this is dropped
    int idleMs = 30000;               // a socket that sends nothing is closed
    int wrongTokenDelayMs = 1000;     // a wrong token's 401 waits this long
    std::size_t recentEvents = 100;   // events a new live client is sent first
};

// Accepts each connection, attaches its gate, and hands it to the HTTP server only once a
// TLS handshake (with HTTPS) has finished.
class GateServer final : public QTcpServer {
    Q_OBJECT
public:
    GateServer(const WebLimits& limits, std::shared_ptr<QSslConfiguration> tls,
               QObject* parent = nullptr);
    // Called with each head that asks for an upgrade, before the server sees it: a refusal
    // answers it and closes the connection.
    std::function<GateRefusal(const RequestHead&)> upgradeCheck;
    std::size_t Open() const noexcept { return m_open; }
    void Closed() noexcept { --m_open; }

protected:
    void incomingConnection(qintptr handle) override;

private:
    const WebLimits& m_limits;
    std::shared_ptr<QSslConfiguration> m_tls;
    std::size_t m_open = 0;
};

class WebServer final : public QAbstractHttpServer {
    Q_OBJECT
public:
    // Serves `source` (which must outlive the server) as `settings` say. Nothing listens
    // before Listen.
    WebServer(WebSource& source, WebSettings settings, WebLimits limits = {},
              QObject* parent = nullptr);
    // Serves `session` (which must outlive the server) through its own SessionSource.
    WebServer(MonitorSession& session, WebSettings settings, WebLimits limits = {},
              QObject* parent = nullptr);
    ~WebServer() override;

    // Starts listening. On failure (the address is taken or not this machine's, the
    // certificate or key cannot be read) returns one line saying so; empty on success.
    QString Listen();
    // The port listened on (the system's pick for port 0); 0 before Listen.
    std::uint16_t Port() const noexcept { return m_port; }
    // "http://127.0.0.1:8080/" as a person would open it.
    QString Url() const;

    std::size_t LiveClients() const noexcept { return m_clients.size(); }
    std::size_t OpenSockets() const noexcept { return m_listener ? m_listener->Open() : 0; }
    // Live clients dropped for not reading.
    std::uint64_t Dropped() const noexcept { return m_dropped; }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    // Serves `source`, or the source it owns (`own`) when that is null.
    WebServer(std::unique_ptr<WebSource> own, WebSource* source, WebSettings settings,
              WebLimits limits, QObject* parent);
    void OnNow();
    void OnSecond();
    void OnEvent(const QByteArray& event);
    void SendEvents();
    void OnNewWebSocket();
    void Broadcast(const QByteArray& message);
    GateRefusal CheckUpgrade(const RequestHead& head) const;
    bool Allowed(const RequestHead& head) const;
    void Login(const QHttpServerRequest& request, QTcpSocket* socket);
    void Logout(const RequestHead& head, QTcpSocket* socket);
    void Refuse(QTcpSocket* socket, int status, const std::string& why);
    // /api/v1/visits, /api/v1/present, /api/v1/strength and /api/v1/last: asked of the
    // history on its worker thread, answered when it replies.
    void AskHistory(const std::string& path, const QUrlQuery& query, QTcpSocket* socket);

    std::unique_ptr<WebSource> m_ownSource;  // made from a session; else null
    WebSource& m_source;
    WebSettings m_settings;
    WebLimits m_limits;
    WebAuth m_auth;
    GateServer* m_listener = nullptr;
    std::uint16_t m_port = 0;
    std::vector<QWebSocket*> m_clients;
    // The TCP socket under each live client, which the WebSocket does not close when
    // aborted: by peer ("address port") until the upgrade is done, then by client.
    std::unordered_map<std::string, QPointer<QTcpSocket>> m_upgrading;
    std::unordered_map<QWebSocket*, QPointer<QTcpSocket>> m_carriers;
    std::deque<QByteArray> m_recent;    // the last events, for a client that just came
    std::vector<QByteArray> m_pending;  // the events since the last receive tick
    std::size_t m_pendingLeft = 0;      // and those past kMostEventsAMessage
    std::uint64_t m_dropped = 0;
    std::unique_ptr<HistoryWorker> m_historyWorker;
    std::uint64_t m_nextQuestion = 0;
    std::unordered_map<std::uint64_t, QPointer<QTcpSocket>> m_asking;
};

// Serves `session` as `settings` say; nothing (and no error) without settings. On failure
// returns nothing and sets `error` to the line to say (Listen's).
std::unique_ptr<WebServer> ServeSession(MonitorSession& session,
                                        const std::optional<WebSettings>& settings, QString& error);
// The same for any source (the site's); `source` must outlive the server.
std::unique_ptr<WebServer> ServeSource(WebSource& source,
                                       const std::optional<WebSettings>& settings, QString& error);

}  // namespace veltora
