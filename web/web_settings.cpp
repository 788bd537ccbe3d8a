/*
 * Turns --http and its companion options into a WebSettings, or into one line that says why not.
 * AddWebOptions declares the options before the parse; ReadWebOptions reads them after it: listen
 * address, token file, certificate pair, proxy flag, and last ExposureProblem, which needs the
 * other fields filled in. The first failure ends the reading. Without --http and its companions
 * ReadWebOptions returns nothing and leaves `error` as it was, so a caller passes an empty `error`
 * to tell this from a failure.
 */
#include "web/web_settings.h"

#include <sys/stat.h>

#include <QFile>
#include <QHostAddress>

#include "files/option_file.h"

namespace veltora {
namespace {

const QString kHttp = QStringLiteral("http");
const QString kTokenFile = QStringLiteral("http-token-file");
const QString kCert = QStringLiteral("http-cert");
const QString kKey = QStringLiteral("http-key");
const QString kBehindProxy = QStringLiteral("http-behind-proxy");
constexpr std::size_t kMaxTokenFile = 4096;

std::string Encoded(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

}  // namespace

std::optional<WebSettings> ParseWebListen(const QString& text, QString& error) {
    WebSettings settings;
    QHostAddress address(QHostAddress::LocalHost);
    QString portText = text;
    const auto bad = [&](const QString& why) {
        error = QStringLiteral("--http '%1': %2").arg(text, why);
        return std::nullopt;
    };
    // Brackets are tested first because an IPv6 address has colons of its own. Without them
    // "::1:8080" is cut at its last colon into ::1, which parses but fails the IPv4 test.
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1String("]:"));
        if (close < 0) return bad(QStringLiteral("an IPv6 address is written [ADDRESS]:PORT"));
        if (!address.setAddress(text.mid(1, close - 1)))
            return bad(QStringLiteral("no IP address in the brackets"));
        portText = text.mid(close + 2);
    } else if (const qsizetype colon = text.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        // A name is not looked up: which address it gives may change under the running server.
        if (!address.setAddress(text.left(colon)) ||
            address.protocol() != QAbstractSocket::IPv4Protocol)
            return bad(QStringLiteral("the address must be an IPv4 address or [IPv6]"));
        portText = text.mid(colon + 1);
    }
    bool number = false;
    const uint port = portText.toUInt(&number);
    // The range is checked before the narrowing cast, which would turn 70000 into port 4464. Empty
    // or non-numeric text leaves `number` false.
    if (!number || port > 65535) return bad(QStringLiteral("the port must be 0 to 65535"));
    settings.port = static_cast<std::uint16_t>(port);
    settings.address = address.toString();
    return settings;
}

// Counts bytes, not characters: 15 are refused, 16 pass. An empty first line is refused too, so a
// token file never yields the empty token that means none is asked.
QString TokenProblem(const std::string& token) {
    if (token.size() < kMinTokenBytes) {
        return QStringLiteral("the token on its first line has %1 bytes; at least %2 are needed")
            .arg(token.size())
            .arg(kMinTokenBytes);
    }
    return {};
}

// Text that is no IP address gives a null address, which equals neither and so counts as exposed.
bool DefaultAddress(const QString& text) {
    const QHostAddress address(text);
    return address == QHostAddress(QHostAddress::LocalHost) ||
           address == QHostAddress(QHostAddress::LocalHostIPv6);
}

QString ExposureProblem(const WebSettings& settings) {
    if (DefaultAddress(settings.address)) return {};
    const QString& where = settings.address;
    if (settings.token.empty()) {
        return QStringLiteral("--http on %1 (not 127.0.0.1 or ::1) needs --http-token-file FILE")
            .arg(where);
    }
    // Https() looks at certFile alone, which is enough because ReadWebOptions sets certificate and
    // key together.
    if (!settings.Https() && !settings.behindProxy) {
        return QStringLiteral(
                   "--http on %1 (not 127.0.0.1 or ::1) needs --http-cert and --http-key, or "
                   "--http-behind-proxy when a reverse proxy terminates TLS")
            .arg(where);
    }
    return {};
}

void AddWebOptions(QCommandLineParser& parser) {
    parser.addOption({kHttp,
                      QStringLiteral("Serves the page and its API on [ADDRESS:]PORT (127.0.0.1 "
                                     "unless an address is given)."),
                      QStringLiteral("[ADDRESS:]PORT")});
    parser.addOption({kTokenFile,
                      QStringLiteral("Asks for the token on FILE's first line (16 bytes or "
                                     "more; the file readable by its owner only)."),
                      QStringLiteral("FILE")});
    parser.addOption(
        {kCert, QStringLiteral("Serves HTTPS with this PEM certificate."), QStringLiteral("FILE")});
    parser.addOption(
        {kKey, QStringLiteral("The PEM private key of --http-cert."), QStringLiteral("FILE")});
    parser.addOption(
        {kBehindProxy, QStringLiteral("Serves plain HTTP on an address other than 127.0.0.1 or ::1 "
                                      "for a reverse proxy that terminates TLS.")});
}

std::optional<WebSettings> ReadWebOptions(const QCommandLineParser& parser, QString& error) {
    if (!parser.isSet(kHttp)) {
        for (const QString& name : {kTokenFile, kCert, kKey, kBehindProxy}) {
            if (parser.isSet(name)) {
                error = QStringLiteral("--%1 needs --http [ADDRESS:]PORT").arg(name);
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
    std::optional<WebSettings> settings = ParseWebListen(parser.value(kHttp), error);
    if (!settings) return std::nullopt;
    if (parser.isSet(kTokenFile)) {
        const QString path = parser.value(kTokenFile);
        const OptionFile file = ReadOptionFile(Encoded(path), kMaxTokenFile);
        if (!file.error.empty()) {
            error = QStringLiteral("--http-token-file: %1").arg(QString::fromStdString(file.error));
            return std::nullopt;
        }
        struct stat info {};
        // The mask 077 covers the permission bits of group and others: mode 0600 leaves 0 and
        // passes, 0640 leaves 040 and is refused. A failing stat ends in the same message.
        if (::stat(Encoded(path).c_str(), &info) != 0 || (info.st_mode & 077) != 0) {
            error = QStringLiteral(
                        "--http-token-file: %1 may be read by others; make it readable by its "
                        "owner only (chmod 600)")
                        .arg(path);
            return std::nullopt;
        }
        // Without a newline find returns npos and substr takes the whole text. The CR of a CRLF
        // line end is dropped before TokenProblem counts the bytes.
        std::string token = file.text.substr(0, file.text.find('\n'));
        if (!token.empty() && token.back() == '\r') token.pop_back();
        if (const QString problem = TokenProblem(token); !problem.isEmpty()) {
            error = QStringLiteral("--http-token-file: %1: %2").arg(path, problem);
            return std::nullopt;
        }
        settings->token = std::move(token);
    }
    if (parser.isSet(kCert) != parser.isSet(kKey)) {
        error = QStringLiteral("--http-cert and --http-key go together");
        return std::nullopt;
    }
    if (parser.isSet(kCert)) {
        for (const QString& name : {kCert, kKey}) {
            if (const std::string problem = CheckOptionFile(Encoded(parser.value(name)));
                !problem.empty()) {
                error = QStringLiteral("--%1: %2").arg(name, QString::fromStdString(problem));
                return std::nullopt;
            }
        }
        settings->certFile = parser.value(kCert);
        settings->keyFile = parser.value(kKey);
    }
    settings->behindProxy = parser.isSet(kBehindProxy);
    if (const QString problem = ExposureProblem(*settings); !problem.isEmpty()) {
        error = problem;
        return std::nullopt;
    }
    return settings;
}

}  // namespace veltora
