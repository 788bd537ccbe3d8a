#include "web/web_server.h"

#include <QDateTime>
#include <QFile>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>
#include <algorithm>
#include <string_view>

#include "history/history_writer.h"
#include "web/web_json.h"

namespace veltora {

// The gate on one connection: sees every byte before the HTTP server, keeps the heads for
// the handler, closes a connection that breaks a bound or stays silent too long.
class SocketGate final : public QObject {
    Q_OBJECT
public:
    SocketGate(QTcpSocket* socket, const WebLimits& limits, GateServer& server)
        : QObject(socket), m_socket(socket), m_gate(limits.gate), m_server(&server) {
        m_idle.setSingleShot(true);
        m_idle.setInterval(limits.idleMs);
        connect(&m_idle, &QTimer::timeout, this, [this] {
            if (!m_passed) m_socket->abort();
        });
        m_idle.start();
        // Connected before the server's own handler, so it runs first on every read.
        connect(socket, &QTcpSocket::readyRead, this, &SocketGate::OnReadyRead);
    }

    // Counted here rather than by the socket's destroyed signal: the server takes every
    // connection of an upgraded socket away from it, and a child goes with its socket.
    // The server may go first (its children are deleted after its own members).
    ~SocketGate() override {
        if (m_server) m_server->Closed();
    }

    RequestGate& Gate() noexcept { return m_gate; }

    // Answers `status` with a short JSON error and closes the connection.
    static void RefuseAndClose(QTcpSocket* socket, int status, const std::string& why) {
        const QByteArray body = ErrorJson(why);
        QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + ' ' + Reason(status) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        socket->write(reply);
        socket->disconnectFromHost();
    }

    static QByteArray Reason(int status) {
        switch (status) {
            case 400:
                return "Bad Request";
            case 401:
                return "Unauthorized";
            case 403:
                return "Forbidden";
            case 404:
                return "Not Found";
            case 405:
                return "Method Not Allowed";
            case 413:
                return "Content Too Large";
            case 503:
                return "Service Unavailable";
            default:
                return "Error";
        }
    }

private:
    void OnReadyRead() {
        if (m_passed) return;
        m_idle.start();
        if (m_closing) {
            m_socket->readAll();  // nothing more reaches the server
            return;
        }
        const QByteArray bytes = m_socket->peek(m_socket->bytesAvailable());
        GateRefusal refusal = m_gate.Feed(
            std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        if (refusal.status == 0 && m_gate.Passed()) {
            m_passed = true;
            m_idle.stop();
            if (m_server && m_server->upgradeCheck) {
                refusal = m_server->upgradeCheck(m_gate.Upgrade());
            }
        }
        if (refusal.status != 0) {
            m_closing = true;
            m_passed = false;
            m_socket->readAll();
            RefuseAndClose(m_socket, refusal.status, refusal.why);
        }
    }

    QTcpSocket* m_socket;
    RequestGate m_gate;
    QPointer<GateServer> m_server;
    QTimer m_idle;
    bool m_closing = false;
    bool m_passed = false;
};

GateServer::GateServer(const WebLimits& limits, std::shared_ptr<QSslConfiguration> tls,
                       QObject* parent)
    : QTcpServer(parent), m_limits(limits), m_tls(std::move(tls)) {}

void GateServer::incomingConnection(qintptr handle) {
    QTcpSocket* socket = m_tls ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    new SocketGate(socket, m_limits, *this);
    ++m_open;
    if (m_open > m_limits.connections) {
        SocketGate::RefuseAndClose(socket, 503, "too many connections");
        return;
    }
    if (!m_tls) {
        addPendingConnection(socket);
        return;
    }
    auto* tlsSocket = static_cast<QSslSocket*>(socket);
    tlsSocket->setSslConfiguration(*m_tls);
    connect(tlsSocket, &QSslSocket::encrypted, this,
            [this, tlsSocket] { addPendingConnection(tlsSocket); });
    connect(tlsSocket, &QSslSocket::sslErrors, tlsSocket, [tlsSocket] { tlsSocket->abort(); });
    tlsSocket->startServerEncryption();
}

namespace {

// A static file of the page, from the program's resources.
struct PageFile {
    const char* path;
    const char* resource;
    const char* type;
};
constexpr PageFile kPageFiles[] = {
    {"/", ":/web/index.html", "text/html; charset=utf-8"},
    {"/index.html", ":/web/index.html", "text/html; charset=utf-8"},
    {"/app.js", ":/web/app.js", "text/javascript; charset=utf-8"},
    {"/style.css", ":/web/style.css", "text/css; charset=utf-8"},
    {"/chart.min.js", ":/web/chart.min.js", "text/javascript; charset=utf-8"},
    {"/favicon.svg", ":/web/favicon.svg", "image/svg+xml"},
};

// The page loads only its own files and talks only to its own server.
constexpr char kPolicy[] =
    "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; "
    "script-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// Path tricks are refused before any lookup: an encoded character ("%2F", "%2e"), a dot
// segment, a doubled slash or a backslash. No path here needs one.
bool CleanPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.find_first_of("%\\") != std::string_view::npos) return false;
    if (path.find("//") != std::string_view::npos) return false;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t next = path.find('/', at + 1);
        const std::string_view segment = path.substr(
            at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        if (segment == "." || segment == "..") return false;
        if (next == std::string_view::npos) break;
        at = next;
    }
    return true;
}

void Send(QTcpSocket* socket, int status, const QByteArray& type, const QByteArray& body,
          const std::vector<std::pair<QByteArray, QByteArray>>& extra = {}) {
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + ' ' +
                       (status == 200 ? QByteArray("OK") : SocketGate::Reason(status)) +
                       "\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + QByteArray::number(body.size()) +
                       "\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer"
                       "\r\nContent-Security-Policy: " +
                       kPolicy + "\r\n";
    for (const auto& [name, value] : extra) reply += name + ": " + value + "\r\n";
    reply += "\r\n";
    reply += body;
    socket->write(reply);
}

void SendJson(QTcpSocket* socket, int status, const QByteArray& body,
              std::vector<std::pair<QByteArray, QByteArray>> extra = {}) {
    extra.emplace_back("Cache-Control", "no-store");
    Send(socket, status, "application/json", body, extra);
}

std::string PeerKey(const QHostAddress& address, quint16 port) {
    return address.toString().toStdString() + ' ' + std::to_string(port);
}

}  // namespace

WebServer::WebServer(WebSource& source, WebSettings settings, WebLimits limits, QObject* parent)
    : WebServer(nullptr, &source, std::move(settings), limits, parent) {}

WebServer::WebServer(MonitorSession& session, WebSettings settings, WebLimits limits,
                     QObject* parent)
    : WebServer(SessionSource(session), nullptr, std::move(settings), limits, parent) {}

WebServer::WebServer(std::unique_ptr<WebSource> own, WebSource* source, WebSettings settings,
                     WebLimits limits, QObject* parent)
    : QAbstractHttpServer(parent),
      m_ownSource(std::move(own)),
      m_source(source != nullptr ? *source : *m_ownSource),
      m_settings(std::move(settings)),
      m_limits(limits),
      m_auth(m_settings.token) {
    connect(&m_source, &WebSource::nowChanged, this, &WebServer::OnNow);
    connect(&m_source, &WebSource::second, this, &WebServer::OnSecond);
    connect(&m_source, &WebSource::event, this, &WebServer::OnEvent);
    connect(&m_source, &WebSource::eventsDone, this, &WebServer::SendEvents);
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &WebServer::OnNewWebSocket);
}

WebServer::~WebServer() {
    for (QWebSocket* client : m_clients) {
        client->disconnect(this);
        delete client;
    }
}

QString WebServer::Listen() {
    std::shared_ptr<QSslConfiguration> tls;
    if (m_settings.Https()) {
        QFile certFile(m_settings.certFile);
        QFile keyFile(m_settings.keyFile);
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
            return QStringLiteral("--http-cert/--http-key: cannot read %1 or %2")
                .arg(m_settings.certFile, m_settings.keyFile);
        }
        const QList<QSslCertificate> chain = QSslCertificate::fromDevice(&certFile, QSsl::Pem);
        const QSslKey key(&keyFile, QSsl::Rsa, QSsl::Pem);
        QSslKey anyKey = key.isNull() ? QSslKey(keyFile.seek(0) ? keyFile.readAll() : QByteArray(),
                                                QSsl::Ec, QSsl::Pem)
                                      : key;
        if (chain.isEmpty() || anyKey.isNull()) {
            return QStringLiteral(
                       "--http-cert/--http-key: %1 holds no PEM certificate or %2 no "
                       "PEM key (RSA or EC, without a passphrase)")
                .arg(m_settings.certFile, m_settings.keyFile);
        }
        tls = std::make_shared<QSslConfiguration>(QSslConfiguration::defaultConfiguration());
        tls->setLocalCertificateChain(chain);
        tls->setPrivateKey(anyKey);
        tls->setPeerVerifyMode(QSslSocket::VerifyNone);
    }
    auto* listener = new GateServer(m_limits, tls, this);
    listener->upgradeCheck = [this](const RequestHead& head) { return CheckUpgrade(head); };
    if (!listener->listen(QHostAddress(m_settings.address), m_settings.port)) {
        const QString why = listener->errorString();
        delete listener;
        return QStringLiteral("--http: cannot listen on %1 port %2: %3")
            .arg(m_settings.address)
            .arg(m_settings.port)
            .arg(why);
    }
    bind(listener);
    m_listener = listener;
    m_port = listener->serverPort();
    return {};
}

QString WebServer::Url() const {
    const QString host = m_settings.address.contains(QLatin1Char(':'))
                             ? QStringLiteral("[%1]").arg(m_settings.address)
                             : m_settings.address;
    return QStringLiteral("%1://%2:%3/")
        .arg(m_settings.Https() ? QStringLiteral("https") : QStringLiteral("http"), host)
        .arg(m_port);
}

bool WebServer::Allowed(const RequestHead& head) const {
    return m_auth.Allows(head.authorization, head.cookie, m_source.MonotonicMs());
}

GateRefusal WebServer::CheckUpgrade(const RequestHead& head) const {
    if (head.target != "/api/v1/events")
        return {404, "no WebSocket here; live messages are on /api/v1/events"};
    // A page of another site may open a WebSocket with the user's cookie; only this one may.
    if (!head.origin.empty()) {
        const std::size_t scheme = head.origin.find("://");
        if (scheme == std::string::npos || head.origin.substr(scheme + 3) != head.host) {
            return {403, "the page's origin is not this server"};
        }
    }
    if (!Allowed(head)) return {401, "a token or a login is needed"};
    if (m_clients.size() >= m_limits.webSockets) return {503, "too many live clients"};
    return {};
}

void WebServer::Refuse(QTcpSocket* socket, int status, const std::string& why) {
    SendJson(socket, status, ErrorJson(why));
}

bool WebServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    auto* gate = socket->findChild<SocketGate*>(QString(), Qt::FindDirectChildrenOnly);
    // A client that sends requests and never reads the answers would make them pile up.
    if (socket->bytesToWrite() > m_limits.sendBuffer) {
        socket->abort();
        return true;
    }
    RequestHead head;
    if (gate == nullptr || !gate->Gate().TakeHead(head)) {
        SocketGate::RefuseAndClose(socket, 400, "the request was not seen whole");
        return true;
    }
    const std::string_view target = head.target;
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const QUrlQuery query(
        question == std::string_view::npos
            ? QString()
            : QString::fromUtf8(target.substr(question + 1).data(),
                                static_cast<qsizetype>(target.size() - question - 1)));
    if (!CleanPath(path)) {
        Refuse(socket, 400, "the path may not hold encoded characters, dot segments or //");
        return true;
    }
    const bool api = path.substr(0, 5) == "/api/";
    if (!api) {
        if (head.method != "GET" && head.method != "HEAD") {
            Refuse(socket, 405, "the page is only read");
            return true;
        }
        for (const PageFile& file : kPageFiles) {
            if (path != file.path) continue;
            QFile resource(QString::fromLatin1(file.resource));
            if (!resource.open(QIODevice::ReadOnly)) break;
            const QByteArray body = resource.readAll();
            Send(socket, 200, file.type, head.method == "HEAD" ? QByteArray() : body,
                 {{"Cache-Control", "no-cache"}});
            return true;
        }
        Refuse(socket, 404, "no such page");
        return true;
    }
    if (path == "/api/v1/login") {
        if (head.method != "POST") {
            Refuse(socket, 405, "log in with POST");
            return true;
        }
        Login(request, socket);
        return true;
    }
    if (path == "/api/v1/logout" && head.method == "POST") {
        Logout(head, socket);
        return true;
    }
    if (head.method != "GET") {
        Refuse(socket, 405, "the API only reads");
        return true;
    }
    if (!Allowed(head)) {
        constexpr std::string_view kBearer = "Bearer ";
        const bool wrongToken = head.authorization.substr(0, kBearer.size()) == kBearer;
        if (!wrongToken) {
            Refuse(socket, 401, "a token or a login is needed");
            return true;
        }
        // A wrong token waits, so that guessing is slow; the event loop goes on meanwhile.
        QPointer<QTcpSocket> later(socket);
        QTimer::singleShot(m_limits.wrongTokenDelayMs, this, [this, later] {
            if (later) Refuse(later, 401, "the token is wrong");
        });
        return true;
    }
    if (path == "/api/v1/status") {
        SendJson(socket, 200, m_source.StatusJson());
        return true;
    }
    if (path == "/api/v1/tags") {
        std::size_t limit = kMostTagRows;
        if (query.hasQueryItem(QStringLiteral("limit"))) {
            bool number = false;
            const qulonglong asked =
                query.queryItemValue(QStringLiteral("limit")).toULongLong(&number);
            if (!number || asked == 0 || asked > kMostTagRows) {
                Refuse(socket, 400, "limit must be 1 to " + std::to_string(kMostTagRows));
                return true;
            }
            limit = static_cast<std::size_t>(asked);
        }
        SendJson(socket, 200, m_source.TagsJson(limit));
        return true;
    }
    if (path == "/api/v1/readers") {
        const QByteArray readers = m_source.ReadersJson();
        if (readers.isEmpty()) {
            Refuse(socket, 404, "a monitor has one reader, in /api/v1/status");
        } else {
            SendJson(socket, 200, readers);
        }
        return true;
    }
    if (path == "/api/v1/visits" || path == "/api/v1/present" || path == "/api/v1/strength" ||
        path == "/api/v1/last") {
        AskHistory(std::string(path), query, socket);
        return true;
    }
    if (path == "/api/v1/events" && !head.upgrade.empty()) {
        // The gate has checked it (CheckUpgrade); taking it without an answer lets the
        // server upgrade the connection.
        m_upgrading[PeerKey(socket->peerAddress(), socket->peerPort())] = socket;
        return true;
    }
    if (path == "/api/v1/events") {
        Refuse(socket, 400, "live messages need a WebSocket upgrade");
        return true;
    }
    Refuse(socket, 404, "no such API path");
    return true;
}

namespace {

// The longest time range one history question may cover.
constexpr std::int64_t kMostRangeMs = 31LL * 24 * 3600 * 1000;
constexpr std::int64_t kMostHistoryRows = 10000;

// A whole decimal number, without locale; false on anything else.
bool WholeNumber(const QString& text, std::int64_t& value) {
    const QByteArray bytes = text.toLatin1();
    if (bytes.isEmpty() || bytes.size() > 18) return false;
    value = 0;
    bool negative = false;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (i == 0 && c == '-' && bytes.size() > 1) {
            negative = true;
            continue;
        }
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    return true;
}

// Unix ms as veltora-history takes a time: ISO 8601 in UTC.
std::string IsoUtc(std::int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

}  // namespace

void WebServer::AskHistory(const std::string& path, const QUrlQuery& query, QTcpSocket* socket) {
    const HistoryWriter* writer = m_source.HistoryFile();
    if (writer == nullptr) {
        Refuse(socket, 404, "this monitor keeps no history");
        return;
    }
    const auto number = [&](const char* name, std::optional<std::int64_t>& value) {
        const QString key = QString::fromLatin1(name);
        if (!query.hasQueryItem(key)) return true;
        std::int64_t parsed = 0;
        if (!WholeNumber(query.queryItemValue(key), parsed)) return false;
        value = parsed;
        return true;
    };
    std::optional<std::int64_t> tag, since, until, at, limit;
    if (!number("tag", tag) || !number("since", since) || !number("until", until) ||
        !number("at", at) || !number("limit", limit)) {
        Refuse(socket, 400, "tag, since, until, at and limit are whole numbers (times in Unix ms)");
        return;
    }
    const std::int64_t now = m_source.WallMs();
    if (limit && (*limit < 1 || *limit > kMostHistoryRows)) {
        Refuse(socket, 400, "limit must be 1 to " + std::to_string(kMostHistoryRows));
        return;
    }
    std::vector<std::string> args;
    const auto range = [&]() {
        const std::int64_t to = until.value_or(now);
        const std::int64_t from = since.value_or(to - 24LL * 3600 * 1000);
        if (from >= to || to - from > kMostRangeMs) return false;
        args.insert(args.end(), {"--since", IsoUtc(from), "--until", IsoUtc(to)});
        return true;
    };
    if (path == "/api/v1/present") {
        args = {"present", "--at", IsoUtc(at.value_or(now))};
    } else if (path == "/api/v1/visits") {
        args = {"visits"};
        if (tag) args.insert(args.end(), {"--tag", std::to_string(*tag)});
        if (!range()) {
            Refuse(socket, 400, "since must come before until, at most 31 days apart");
            return;
        }
    } else if (!tag) {
        Refuse(socket, 400, "a tag is needed");
        return;
    } else if (path == "/api/v1/strength") {
        args = {"strength", std::to_string(*tag)};
        if (!range()) {
            Refuse(socket, 400, "since must come before until, at most 31 days apart");
            return;
        }
    } else {
        args = {"last", std::to_string(*tag)};
    }
    args.insert(args.end(), {"--limit", std::to_string(limit.value_or(1000))});
    if (!m_historyWorker) {
        m_historyWorker = std::make_unique<HistoryWorker>(
            writer->Settings().path, [this](std::uint64_t id, HistoryAnswer answer) {
                QMetaObject::invokeMethod(
                    this,
                    [this, id, answer = std::move(answer)] {
                        const auto asking = m_asking.find(id);
                        if (asking == m_asking.end()) return;
                        QPointer<QTcpSocket> client = asking->second;
                        m_asking.erase(asking);
                        if (!client) return;
                        if (answer.status == 200) {
                            SendJson(client, 200, QByteArray::fromStdString(answer.json));
                        } else {
                            Refuse(client, answer.status, answer.json);
                        }
                    },
                    Qt::QueuedConnection);
            });
    }
    const std::uint64_t id = ++m_nextQuestion;
    if (!m_historyWorker->Ask(id, std::move(args))) {
        Refuse(socket, 503, "too many history questions wait; ask again");
        return;
    }
    m_asking.emplace(id, QPointer<QTcpSocket>(socket));
}

void WebServer::missingHandler(const QHttpServerRequest&, QTcpSocket* socket) {
    Refuse(socket, 404, "no such path");
}

void WebServer::Login(const QHttpServerRequest& request, QTcpSocket* socket) {
    const QUrlQuery form(QString::fromUtf8(request.body()));
    const std::string given =
        form.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toStdString();
    if (!m_auth.Required()) {
        SendJson(socket, 200, "{\"login\":\"not needed\"}");
        return;
    }
    if (!m_auth.TokenMatches(given)) {
        QPointer<QTcpSocket> later(socket);
        QTimer::singleShot(m_limits.wrongTokenDelayMs, this, [this, later] {
            if (later) Refuse(later, 401, "the token is wrong");
        });
        return;
    }
    const std::string id = m_auth.NewSession(m_source.MonotonicMs());
    if (id.empty()) {
        Refuse(socket, 503, "no random session id could be made");
        return;
    }
    QByteArray cookie = QByteArray(WebAuth::kCookie) + '=' + QByteArray::fromStdString(id) +
                        "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                        QByteArray::number(WebAuth::kSessionMs / 1000);
    if (m_settings.Https() || m_settings.behindProxy) cookie += "; Secure";
    SendJson(socket, 200, "{\"login\":\"ok\"}", {{"Set-Cookie", cookie}});
}

void WebServer::Logout(const RequestHead& head, QTcpSocket* socket) {
    m_auth.EndSession(CookieValue(head.cookie, WebAuth::kCookie));
    SendJson(socket, 200, "{\"login\":\"ended\"}",
             {{"Set-Cookie",
               QByteArray(WebAuth::kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"}});
}

void WebServer::OnNewWebSocket() {
    while (hasPendingWebSocketConnections()) {
        QWebSocket* client = nextPendingWebSocketConnection().release();
        client->setParent(this);
        client->setMaxAllowedIncomingMessageSize(4096);
        client->setMaxAllowedIncomingFrameSize(4096);
        m_clients.push_back(client);
        const auto carrier = m_upgrading.find(PeerKey(client->peerAddress(), client->peerPort()));
        if (carrier != m_upgrading.end()) {
            m_carriers[client] = carrier->second;
            m_upgrading.erase(carrier);
        }
        connect(client, &QWebSocket::disconnected, this, [this, client] {
            std::erase(m_clients, client);
            m_carriers.erase(client);
            client->deleteLater();
        });
        client->sendTextMessage(m_source.NowMessage(kLiveTagRows));
        // What happened before it came, in one message apart from the live ones.
        QByteArray recent = "{\"type\":\"events\",\"more\":0,\"events\":[";
        for (const QByteArray& event : m_recent) {
            if (&event != &m_recent.front()) recent += ',';
            recent += event;
        }
        client->sendTextMessage(QString::fromUtf8(recent + "]}"));
    }
}

void WebServer::Broadcast(const QByteArray& message) {
    const QString text = QString::fromUtf8(message);
    for (std::size_t i = 0; i < m_clients.size();) {
        QWebSocket* client = m_clients[i];
        // A client that stops reading would make its unsent bytes grow without end.
        if (client->bytesToWrite() > m_limits.sendBuffer) {
            ++m_dropped;
            m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(i));
            client->disconnect(this);
            client->abort();
            if (const auto carrier = m_carriers.find(client); carrier != m_carriers.end()) {
                if (carrier->second) carrier->second->abort();
                m_carriers.erase(carrier);
            }
            client->deleteLater();
            continue;
        }
        client->sendTextMessage(text);
        ++i;
    }
}

void WebServer::OnNow() {
    if (!m_clients.empty()) Broadcast(m_source.NowMessage(kLiveTagRows));
}

void WebServer::OnEvent(const QByteArray& event) {
    // The event as MQTT tells it. A tick may bring thousands (a table filling at the
    // start): they go out together at eventsDone, at most kMostEventsAMessage.
    if (m_pending.size() < kMostEventsAMessage) {
        m_pending.push_back(event);
    } else {
        ++m_pendingLeft;
    }
    m_recent.push_back(event);
    if (m_recent.size() > m_limits.recentEvents) m_recent.pop_front();
}

void WebServer::SendEvents() {
    if (m_pending.empty() && m_pendingLeft == 0) return;
    if (!m_clients.empty()) {
        QByteArray message = "{\"type\":\"events\",\"events\":[";
        for (std::size_t i = 0; i < m_pending.size(); ++i) {
            if (i > 0) message += ',';
            message += m_pending[i];
        }
        message += "],\"more\":" + QByteArray::number(static_cast<qulonglong>(m_pendingLeft)) + '}';
        Broadcast(message);
    }
    m_pending.clear();
    m_pendingLeft = 0;
}

std::unique_ptr<WebServer> ServeSession(MonitorSession& session,
                                        const std::optional<WebSettings>& settings,
                                        QString& error) {
    if (!settings) return nullptr;
    auto server = std::make_unique<WebServer>(session, *settings);
    error = server->Listen();
    if (!error.isEmpty()) return nullptr;
    return server;
}

std::unique_ptr<WebServer> ServeSource(WebSource& source,
                                       const std::optional<WebSettings>& settings, QString& error) {
    if (!settings) return nullptr;
    auto server = std::make_unique<WebServer>(source, *settings);
    error = server->Listen();
    if (!error.isEmpty()) return nullptr;
    return server;
}

void WebServer::OnSecond() {
    if (!m_clients.empty()) {
        Broadcast("{\"type\":\"status\",\"status\":" + m_source.StatusJson() + '}');
    }
}

}  // namespace veltora

#include "web_server.moc"
