#pragma once
// Where the page is served and who may look, as the command line gives it: --http
// [ADDRESS:]PORT and its companions --http-token-file, --http-cert, --http-key and
// --http-behind-proxy.

#include <QCommandLineParser>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

namespace veltora {

// The fewest bytes a token may have: shorter ones can be guessed over a network.
inline constexpr std::size_t kMinTokenBytes = 16;

struct WebSettings {
    QString address = QStringLiteral("127.0.0.1");  // an IP address, as QHostAddress writes it
    std::uint16_t port = 0;                         // 0: a free port the system picks (tests)
    std::string token;  // empty: no token asked (only on 127.0.0.1 or ::1)
    QString certFile;   // --http-cert and --http-key: HTTPS; both or neither
    QString keyFile;
    bool behindProxy = false;  // --http-behind-proxy: a reverse proxy terminates TLS

    bool Https() const noexcept { return !certFile.isEmpty(); }
};

// Parses "[ADDRESS:]PORT" (an IPv6 address in brackets: "[::1]:8080"). On failure returns
// nothing and sets `error` to a message naming what is wrong.
std::optional<WebSettings> ParseWebListen(const QString& text, QString& error);

// Empty when the token file's text (its first line) may be a token; else why not.
QString TokenProblem(const std::string& token);

// Whether `address` is 127.0.0.1 or ::1, which only this machine's users reach. Any other,
// 127.0.0.2 included, may be forwarded or shared with containers.
bool DefaultAddress(const QString& address);

// Empty when `settings` may be served so; else the one line to refuse the start with: any
// address but 127.0.0.1 or ::1 needs a token and either HTTPS or --http-behind-proxy.
QString ExposureProblem(const WebSettings& settings);

// Adds --http, --http-token-file, --http-cert, --http-key and --http-behind-proxy.
void AddWebOptions(QCommandLineParser& parser);

// Reads them back from a parser that has parsed the command line: nothing without --http.
// On a bad value (an unreadable or too short token file, one that others may read, a
// certificate without its key, an exposed address without a token or channel) sets `error`
// to the one line to say and returns nothing. The token file is the only file it reads; the
// certificate and key are only checked to be regular readable files.
std::optional<WebSettings> ReadWebOptions(const QCommandLineParser& parser, QString& error);

}  // namespace veltora
