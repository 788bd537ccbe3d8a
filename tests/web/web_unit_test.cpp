// The request gate, the token and session rules and the --http options, without a server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCommandLineParser>
#include <QTemporaryDir>
#include <fstream>
#include <string>

#include "web/request_gate.h"
#include "web/web_auth.h"
#include "web/web_settings.h"

namespace veltora {
namespace {

// Checks by hand-written tables and direct calls how bytes become request heads, how a token or
// session cookie is admitted and which option sets are accepted. Gate tests feed bytes first and
// then drain the finished heads, comparing the refusal status with the count. Access tests pass
// the time in as a number, so expiry needs no waiting. Option tests write small files with chosen
// modes, register the options, parse an argument list and only then read the settings. Each test
// builds its own objects, so none depends on another.
struct GateCase {
    const char* name;
    std::string bytes;
    int status;         // 0: accepted
    std::size_t heads;  // complete heads seen
};

TEST(RequestGate, BoundsAndSyntax) {
    // In order: the longest head, target and body in bytes. A 31-byte target breaks the 20, and a
    // Content-Length of 9 breaks the 8.
    const GateLimits limits{64, 20, 8};
    // In the skipped body case, Content-Length 8 covers exactly "GET / HT". The blank lines after
    // it are passed over and "GET /c" is the second head. Were the body not skipped, its text
    // would run into the next request.
    const GateCase cases[] = {
        {"plain get", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 0, 1},
        {"bare LF line ends", "GET /a HTTP/1.1\nHost: x\n\n", 0, 1},
        {"two pipelined", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 0, 2},
        {"body skipped before the next",
         "POST /l HTTP/1.1\r\nContent-Length: 8\r\n\r\nGET / HT\r\n\r\nGET /c HTTP/1.1\r\n\r\n", 0,
         2},
        {"head not ended yet", "GET /a HTTP/1.1\r\nHost: x\r\n", 0, 0},
        {"head too long", "GET /a HTTP/1.1\r\nX: " + std::string(80, 'a'), 413, 0},
        {"target too long", "GET /" + std::string(30, 'a') + " HTTP/1.1\r\n\r\n", 413, 0},
        {"body too long", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n", 413, 0},
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, 0},
        {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400, 0},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400,
         0},
        {"no version", "GET /a\r\n\r\n", 400, 0},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", 400, 0},
        {"header without colon", "GET / HTTP/1.1\r\nnonsense\r\n\r\n", 400, 0},
    };
    for (const GateCase& c : cases) {
        // Byte by byte as well as whole: a head split anywhere is seen the same.
        for (const bool split : {false, true}) {
            RequestGate gate(limits);
            GateRefusal refusal;
            if (split) {
                // Each view covers one loop variable that is gone by the next turn, so the gate
                // must keep its own copy of the bytes for a head to survive until TakeHead.
                for (const char ch : c.bytes) {
                    refusal = gate.Feed(std::string_view(&ch, 1));
                    // Stops at the first refusal, so the status compared below is the one that
                    // ended the input.
                    if (refusal.status != 0) break;
                }
            } else {
                refusal = gate.Feed(c.bytes);
            }
            EXPECT_EQ(refusal.status, c.status) << c.name << (split ? " (split)" : "");
            // Heads are taken only after all the input is in, so two pipelined requests must both
            // be waiting in the gate.
            std::size_t heads = 0;
            RequestHead head;
            while (gate.TakeHead(head)) ++heads;
            EXPECT_EQ(heads, c.heads) << c.name << (split ? " (split)" : "");
        }
    }
}

TEST(RequestGate, KeepsTheRawTargetAndHeaders) {
    RequestGate gate;
    EXPECT_EQ(gate.Feed("GET /a%2Fb?x=1 HTTP/1.1\r\nAUTHORIZATION: Bearer t\r\nCookie: a=1\r\n"
                        "Upgrade: websocket\r\nOrigin: http://h:1\r\nHost: h:1\r\n\r\nrest")
                  .status,
              0);
    RequestHead head;
    ASSERT_TRUE(gate.TakeHead(head));
    // The target stays undecoded with its query: turning %2F into a slash would change which path
    // it names.
    EXPECT_EQ(head.target, "/a%2Fb?x=1");
    // Sent as AUTHORIZATION, so header names are matched whatever their case.
    EXPECT_EQ(head.authorization, "Bearer t");
    EXPECT_EQ(head.cookie, "a=1");
    EXPECT_EQ(head.origin, "http://h:1");
    EXPECT_EQ(head.host, "h:1");
    // After an upgrade the bytes are WebSocket frames, not heads.
    EXPECT_TRUE(gate.Passed());
    EXPECT_EQ(gate.Feed(std::string(100000, 'x')).status, 0);
}

TEST(RequestGate, RefusesEverythingOnceRefused) {
    RequestGate gate(GateLimits{32, 16, 8});
    // Forty bytes with no line end already exceed the 32-byte head limit, so the refusal does not
    // wait for the head to finish.
    EXPECT_EQ(gate.Feed(std::string(40, 'a')).status, 413);
    // A well-formed request still gets the old 413: after a refusal the gate does not look for a
    // new starting point in the stream.
    EXPECT_EQ(gate.Feed("GET / HTTP/1.1\r\n\r\n").status, 413);
    RequestHead head;
    EXPECT_FALSE(gate.TakeHead(head));
}

TEST(WebAuth, SecretsAndCookies) {
    EXPECT_TRUE(SameSecret("0123456789abcdef", "0123456789abcdef"));
    EXPECT_FALSE(SameSecret("0123456789abcdef", "0123456789abcdeF"));
    // A secret that is only a prefix of the other, 15 characters against 16, must not match.
    EXPECT_FALSE(SameSecret("0123456789abcdef", "0123456789abcde"));
    EXPECT_FALSE(SameSecret("", "x"));
    EXPECT_EQ(CookieValue("a=1; veltora_session=abc; b=2", "veltora_session"), "abc");
    // The cookie's name has to match whole; ending in the wanted name is not enough.
    EXPECT_EQ(CookieValue("xveltora_session=abc", "veltora_session"), "");
    EXPECT_EQ(CookieValue("", "veltora_session"), "");
}

TEST(WebAuth, TokenAndSessions) {
    WebAuth auth("0123456789abcdef");
    EXPECT_TRUE(auth.Allows("Bearer 0123456789abcdef", "", 0));
    EXPECT_FALSE(auth.Allows("Bearer 0123456789abcdeX", "", 0));
    EXPECT_FALSE(auth.Allows("0123456789abcdef", "", 0));                  // no scheme
    EXPECT_FALSE(auth.Allows("", "veltora_session=0123456789abcdef", 0));  // the token is no id
    const std::string id = auth.NewSession(1000);
    ASSERT_EQ(id.size(), 64u);
    // Two sessions started in the same millisecond still get different ids, so an id cannot depend
    // on the time alone.
    EXPECT_NE(id, auth.NewSession(1000));
    const std::string cookie = "veltora_session=" + id;
    EXPECT_TRUE(auth.Allows("", cookie, 2000));
    // The end is exclusive: a session started at 1000 is already refused at exactly 1000 +
    // kSessionMs.
    EXPECT_FALSE(auth.Allows("", cookie, 1000 + WebAuth::kSessionMs));  // expired
    auth.EndSession(id);
    // Asked at 2000 again, where this cookie was accepted before, so its age at that time is not
    // what refuses it.
    EXPECT_FALSE(auth.Allows("", cookie, 2000));
    // Starts ten sessions more than the limit, each a millisecond later. NewSession goes on
    // working when full, and the count stays at the limit.
    for (std::size_t i = 0; i < WebAuth::kMaxSessions + 10; ++i)
        auth.NewSession(3000 + static_cast<std::int64_t>(i));
    EXPECT_EQ(auth.Sessions(), WebAuth::kMaxSessions);
    EXPECT_TRUE(WebAuth("").Allows("", "", 0));
}

struct OptionsCase {
    const char* name;
    QStringList arguments;  // after the program name; TOKEN is the token file's path
    const char* error;      // a part of the message; nullptr: accepted
};

TEST(WebSettings, ChannelAndTokenRules) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto write = [&](const char* name, const std::string& text, mode_t mode) {
        const std::string path = dir.filePath(QString::fromLatin1(name)).toStdString();
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the mode changes and the options are read.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return QString::fromStdString(path);
    };
    const QString good = write("good", "0123456789abcdef\n", 0600);
    // The text is the same as in the good file; only the group's read bit differs, so the mode
    // alone causes the refusal.
    const QString shared = write("shared", "0123456789abcdef\n", 0640);
    // Fifteen characters and a line end make 16 bytes. It must still count as too short, so the
    // line end is no part of the token.
    const QString shortToken = write("short", "0123456789abcde\n", 0600);
    // Serves as both certificate and key in an accepted case, so reading the options does not
    // check that the content is a real certificate.
    const QString cert = write("cert", "x", 0600);
    const OptionsCase cases[] = {
        {"port alone is 127.0.0.1", {"--http", "8080"}, nullptr},
        {"::1 needs nothing", {"--http", "[::1]:8080"}, nullptr},
        {"127.0.0.2 needs a token", {"--http", "127.0.0.2:8080"}, "needs --http-token-file"},
        {"token without a channel",
         {"--http", "127.0.0.2:8080", "--http-token-file", good},
         "--http-behind-proxy"},
        {"token behind a proxy",
         {"--http", "127.0.0.2:8080", "--http-token-file", good, "--http-behind-proxy"},
         nullptr},
        {"token with TLS",
         {"--http", "127.0.0.2:8080", "--http-token-file", good, "--http-cert", cert, "--http-key",
          cert},
         nullptr},
        {"proxy without a token",
         {"--http", "0.0.0.0:8080", "--http-behind-proxy"},
         "needs --http-token-file"},
        {"token others may read", {"--http", "8080", "--http-token-file", shared}, "chmod 600"},
        {"token too short", {"--http", "8080", "--http-token-file", shortToken}, "at least 16"},
        {"token file missing",
         {"--http", "8080", "--http-token-file", dir.filePath("none")},
         "--http-token-file"},
        {"token file a folder",
         {"--http", "8080", "--http-token-file", dir.path()},
         "--http-token-file"},
        {"cert without key", {"--http", "8080", "--http-cert", cert}, "go together"},
        {"companion without --http", {"--http-behind-proxy"}, "needs --http"},
        {"port out of range", {"--http", "65536"}, "0 to 65535"},
        {"a host name", {"--http", "localhost:8080"}, "IPv4 address"},
        {"IPv6 without brackets", {"--http", "::1:8080"}, "IPv4 address"},
    };
    for (const OptionsCase& c : cases) {
        QCommandLineParser parser;
        AddWebOptions(parser);
        // parse() reports failure instead of ending the program as process() would, and it skips
        // the first entry as the program's name. It must succeed even for the refused cases, so
        // that the refusal comes from ReadWebOptions.
        ASSERT_TRUE(parser.parse(QStringList{"veltora"} + c.arguments)) << c.name;
        QString error;
        const std::optional<WebSettings> settings = ReadWebOptions(parser, error);
        if (c.error == nullptr) {
            EXPECT_TRUE(settings.has_value()) << c.name << ": " << error.toStdString();
        } else {
            EXPECT_FALSE(settings.has_value()) << c.name;
            EXPECT_TRUE(error.contains(QString::fromLatin1(c.error)))
                << c.name << ": " << error.toStdString();
            // The message has to stay on one line, whatever path or value it quotes.
            EXPECT_FALSE(error.contains(QLatin1Char('\n'))) << c.name;
        }
    }
}

}  // namespace
}  // namespace veltora
