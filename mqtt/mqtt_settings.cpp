/*
 * Turns the broker options of the command line into an MqttSettings, or into a message for the
 * user. AddMqttOptions registers the options before the command line is parsed, and
 * ReadBrokerOptions then checks them in turn: URL, password file, CA file, topic prefix. The first
 * problem ends the reading, so the caller gets complete settings or none. An empty result has two
 * meanings, told apart by `error`: with a text something was wrong, without one the URL option was
 * not given.
 */
#include "mqtt/mqtt_settings.h"

#include <QFile>
#include <QFileInfo>

#include "files/option_file.h"

namespace veltora {
namespace {

// Option names without their dashes, as QCommandLineParser takes them. Registering and reading
// share these constants, and ReadBrokerOptions compares against kMqtt to see which URL option it
// serves.
const QString kMqtt = QStringLiteral("mqtt");
const QString kPasswordFile = QStringLiteral("mqtt-password-file");
const QString kTopic = QStringLiteral("mqtt-topic");
const QString kCaFile = QStringLiteral("mqtt-cafile");

// A password file holds the password on its first line; anything after is ignored.
constexpr qint64 kMaxPasswordFile = 64 * 1024;

// Makes a text fit for one topic level: '/' would split it into more levels, and '+' and '#' are
// wildcards. "a/b+c" becomes "a_b_c".
QString TopicPart(QString text) {
    for (QChar& c : text) {
        if (c == QLatin1Char('+') || c == QLatin1Char('#') || c == QLatin1Char('/')) {
            c = QLatin1Char('_');
        }
    }
    return text;
}

}  // namespace

// Cuts the URL from the outside in: scheme, trailing slash, user, then host and port. `error` is
// written only on failure, so a caller that tests it must clear it beforehand.
std::optional<BrokerUrl> ParseBrokerUrl(const QString& url, QString& error) {
    const QString example = QStringLiteral("mqtt://[user@]host[:port] or mqtts://...");
    BrokerUrl broker;
    QString rest;
    if (url.startsWith(QLatin1String("mqtt://"), Qt::CaseInsensitive)) {
        rest = url.mid(7);
    } else if (url.startsWith(QLatin1String("mqtts://"), Qt::CaseInsensitive)) {
        broker.tls = true;
        rest = url.mid(8);
    } else {
        error = QStringLiteral("--mqtt '%1': the URL must be %2").arg(url, example);
        return std::nullopt;
    }
    if (rest.endsWith(QLatin1Char('/'))) rest.chop(1);
    if (rest.contains(QLatin1Char('/')) || rest.contains(QLatin1Char('?')) ||
        rest.contains(QLatin1Char('#'))) {
        error = QStringLiteral(
                    "--mqtt '%1': no path, query or fragment may follow the host; "
                    "the topic is set with --mqtt-topic")
                    .arg(url);
        return std::nullopt;
    }
    // The last '@' separates the user, so a user name may hold one itself: a@b@host gives user
    // "a@b" and host "host".
    const qsizetype at = rest.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString userInfo = rest.left(at);
        rest = rest.mid(at + 1);
        if (userInfo.contains(QLatin1Char(':'))) {
            // Named without the password itself: this message may land in a shared log.
            error = QStringLiteral(
                "--mqtt: a password in the URL is refused, since every user "
                "of this machine can read command lines; put it in a file "
                "only you can read and give --mqtt-password-file FILE");
            return std::nullopt;
        }
        // An '@' with nothing before it is refused, while a URL without '@' is accepted and leaves
        // the user empty.
        if (userInfo.isEmpty()) {
            error = QStringLiteral("--mqtt '%1': the user before '@' is empty").arg(url);
            return std::nullopt;
        }
        broker.user = userInfo;
    }
    QString portText;
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        if (close < 0) {
            error = QStringLiteral("--mqtt '%1': '[' without ']' around the host").arg(url);
            return std::nullopt;
        }
        // For [::1]:1884 the bracket closes at index 4, so three characters from index 1 give the
        // host "::1", and ":1884" is left for the port.
        broker.host = rest.mid(1, close - 1);
        const QString after = rest.mid(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(QLatin1Char(':'))) {
                error = QStringLiteral("--mqtt '%1': only ':port' may follow ']'").arg(url);
                return std::nullopt;
            }
            portText = after.mid(1);
            // A colon with no port after it must not pass for "no port given", which is what an
            // empty portText means below. The "-" fails the digit check, so "[::1]:" gets the port
            // error.
            if (portText.isEmpty()) portText = QStringLiteral("-");
        }
    } else {
        // With two colons outside brackets it is unclear where the address ends and the port
        // starts, so the URL is refused rather than guessed at.
        const qsizetype colon = rest.indexOf(QLatin1Char(':'));
        if (colon >= 0 && rest.indexOf(QLatin1Char(':'), colon + 1) >= 0) {
            error = QStringLiteral(
                        "--mqtt '%1': an IPv6 address goes in brackets, "
                        "mqtt://[::1]:1883")
                        .arg(url);
            return std::nullopt;
        }
        broker.host = colon >= 0 ? rest.left(colon) : rest;
        if (colon >= 0)
            portText = colon + 1 < rest.size() ? rest.mid(colon + 1) : QStringLiteral("-");
    }
    // Tested after both branches, so it catches "[]", ":1883" and a bare scheme alike.
    if (broker.host.isEmpty()) {
        error = QStringLiteral("--mqtt '%1': the host is missing; the URL must be %2")
                    .arg(url, example);
        return std::nullopt;
    }
    // The scheme's usual port holds unless the URL names one.
    broker.port = broker.tls ? 8883 : 1883;
    if (!portText.isEmpty()) {
        bool ok = false;
        const uint port = portText.toUInt(&ok, 10);
        // toUInt takes blanks and a sign; a port is digits only.
        bool digits = true;
        for (const QChar c : portText)
            digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        // The range is tested on the full uint, before the narrowing below: 65537 cast to 16 bits
        // would turn into port 1. A number too large for uint comes back with `ok` false.
        if (!ok || !digits || port < 1 || port > 65535) {
            error =
                QStringLiteral("--mqtt '%1': the port must be a number from 1 to 65535").arg(url);
            return std::nullopt;
        }
        broker.port = static_cast<std::uint16_t>(port);
    }
    return broker;
}

QString DefaultTopicPrefix(const QString& hostName, const QString& devicePath) {
    // Keeps what follows the last slash: "/dev/ttyUSB0" gives "ttyUSB0". Without a slash
    // lastIndexOf returns -1, and mid(0) keeps the whole path. MqttOutlet::Start cuts the leading
    // "veltora/" off this result by its length to name the reader, so the two must change
    // together.
    const QString device = devicePath.mid(devicePath.lastIndexOf(QLatin1Char('/')) + 1);
    return QStringLiteral("veltora/%1/%2").arg(TopicPart(hostName), TopicPart(device));
}

// Returns the reason a prefix cannot be used, or an empty string when it can.
QString TopicPrefixProblem(const QString& prefix) {
    if (prefix.isEmpty()) return QStringLiteral("the topic prefix is empty");
    if (prefix.contains(QLatin1Char('+')) || prefix.contains(QLatin1Char('#'))) {
        return QStringLiteral("'%1' holds '+' or '#', which are wildcards in MQTT").arg(prefix);
    }
    if (prefix.contains(QChar(0))) return QStringLiteral("the topic prefix holds a NUL");
    if (prefix.endsWith(QLatin1Char('/'))) {
        return QStringLiteral("'%1' ends with '/'; the topics are PREFIX/report and so on")
            .arg(prefix);
    }
    // Measured in UTF-8 bytes, not characters, because an MQTT string is limited to 65535 bytes;
    // the lower bound leaves room for the topic endings added to the prefix.
    if (prefix.toUtf8().size() > 60000) return QStringLiteral("the topic prefix is too long");
    return QString();
}

void AddMqttOptions(QCommandLineParser& parser) {
    parser.addOption({kMqtt,
                      QStringLiteral("Publishes every accepted report, the active tags and the "
                                     "counters to the MQTT broker at URL: "
                                     "mqtt://[user@]host[:port] or mqtts:// for TLS."),
                      QStringLiteral("URL")});
    parser.addOption({kPasswordFile,
                      QStringLiteral("The broker password is the first line of FILE."),
                      QStringLiteral("FILE")});
    parser.addOption({kTopic,
                      QStringLiteral("Publishes under PREFIX/report, /tags, /status and /state "
                                     "(default veltora/<host name>/<device>)."),
                      QStringLiteral("PREFIX")});
    parser.addOption({kCaFile,
                      QStringLiteral("Trusts the broker's certificate when signed by the CA in "
                                     "FILE (default: the system's certificates)."),
                      QStringLiteral("FILE")});
}

std::optional<MqttSettings> ReadMqttOptions(const QCommandLineParser& parser, QString& error) {
    return ReadBrokerOptions(parser, kMqtt, error);
}

// Reads the broker given by `urlOption`. The password and CA options apply to whichever URL option
// is read, but the topic prefix belongs to --mqtt alone.
std::optional<MqttSettings> ReadBrokerOptions(const QCommandLineParser& parser,
                                              const QString& urlOption, QString& error) {
    // Cleared first, so that an empty result with no text reliably means the option was absent.
    error.clear();
    const bool publishing = urlOption == kMqtt;
    if (!parser.isSet(urlOption)) {
        // For another URL option the companion options are not checked here, as they may have been
        // given for --mqtt.
        if (!publishing) return std::nullopt;
        for (const QString& name : {kPasswordFile, kTopic, kCaFile}) {
            if (parser.isSet(name)) {
                error = QStringLiteral("--%1 needs --mqtt URL").arg(name);
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
    if (!publishing && parser.isSet(kTopic)) {
        error = QStringLiteral("--mqtt-topic is for --mqtt URL, not --%1").arg(urlOption);
        return std::nullopt;
    }
    MqttSettings settings;
    const auto broker = ParseBrokerUrl(parser.value(urlOption), error);
    if (!broker) return std::nullopt;
    settings.broker = *broker;

    if (parser.isSet(kPasswordFile)) {
        const QString path = parser.value(kPasswordFile);
        // A password without a user is refused before the file is opened.
        if (settings.broker.user.isEmpty()) {
            error = QStringLiteral(
                "--mqtt-password-file needs a user in the URL, "
                "mqtt://user@host");
            return std::nullopt;
        }
        const OptionFile file = ReadOptionFile(QFile::encodeName(path).toStdString(),
                                               static_cast<std::size_t>(kMaxPasswordFile));
        if (!file.error.empty()) {
            error = QStringLiteral("--mqtt-password-file: %1")
                        .arg(QString::fromLocal8Bit(file.error.c_str()));
            return std::nullopt;
        }
        QByteArray first = QByteArray::fromStdString(file.text);
        // Cut at the newline first, then drop one carriage return, so a file with Windows line
        // ends works: "secret\r\nnote" gives "secret". Blanks stay, as they may belong to the
        // password.
        const qsizetype newline = first.indexOf('\n');
        if (newline >= 0) first.truncate(newline);
        if (first.endsWith('\r')) first.chop(1);
        if (first.isEmpty()) {
            error = QStringLiteral("--mqtt-password-file: %1 holds no password on its first line")
                        .arg(path);
            return std::nullopt;
        }
        settings.password = QString::fromUtf8(first);
    }

    if (parser.isSet(kCaFile)) {
        settings.caFile = parser.value(kCaFile);
        // Without TLS no certificate is checked, so the option would silently do nothing; it is
        // refused instead.
        if (!settings.broker.tls) {
            error = QStringLiteral("--mqtt-cafile needs an mqtts:// URL");
            return std::nullopt;
        }
        // Only the path is kept in the settings; checking the file now reports a problem as an
        // option error rather than at connection time.
        if (const std::string problem =
                CheckOptionFile(QFile::encodeName(settings.caFile).toStdString());
            !problem.empty()) {
            error =
                QStringLiteral("--mqtt-cafile: %1").arg(QString::fromLocal8Bit(problem.c_str()));
            return std::nullopt;
        }
    }

    if (publishing && parser.isSet(kTopic)) {
        settings.topicPrefix = parser.value(kTopic);
        // An explicitly empty prefix is refused here, so an empty topicPrefix in the result means
        // the option was not given, and MqttOutlet::Start then uses the default.
        const QString problem = TopicPrefixProblem(settings.topicPrefix);
        if (!problem.isEmpty()) {
            error = QStringLiteral("--mqtt-topic: %1").arg(problem);
            return std::nullopt;
        }
    }
    return settings;
}

}  // namespace veltora
