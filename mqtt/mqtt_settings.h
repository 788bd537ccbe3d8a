#pragma once
// The broker to publish to, as the command line gives it: --mqtt URL and its companions.

#include <QCommandLineParser>
#include <QString>
#include <cstdint>
#include <optional>

namespace veltora {

// mqtt://[user@]host[:port] or mqtts://[user@]host[:port]; host may be [IPv6].
struct BrokerUrl {
    bool tls = false;
    QString host;
    std::uint16_t port = 0;  // 1883, or 8883 with TLS, unless given
    QString user;            // empty: no login
};

// Parses `url`. On failure returns nothing and sets `error` to a message naming what is
// wrong. A password in the URL ("user:secret@") is refused: a command line can be read by
// every user of the machine.
std::optional<BrokerUrl> ParseBrokerUrl(const QString& url, QString& error);

// "veltora/<host name>/<device>", where <device> is the last part of `devicePath`; in both
// parts "+", "#" and "/" become "_" (they would be wildcards or levels in a topic).
QString DefaultTopicPrefix(const QString& hostName, const QString& devicePath);

// Empty when `prefix` can be the front of a topic to publish to; else why not.
QString TopicPrefixProblem(const QString& prefix);

struct MqttSettings {
    BrokerUrl broker;
    std::optional<QString> password;  // read from --mqtt-password-file
    QString caFile;                   // empty: the system's certificates
    QString topicPrefix;              // empty: DefaultTopicPrefix for the device read
    QString reader;  // the reader's name in heard (--reader); empty: <host name>/<device>
};

// Adds --mqtt, --mqtt-password-file, --mqtt-topic and --mqtt-cafile to `parser`.
void AddMqttOptions(QCommandLineParser& parser);

// Reads the options AddMqttOptions added, once `parser` has processed the command line.
// Returns nothing with an empty `error` when --mqtt is not given (and none of the others
// is). On a bad URL or option returns nothing and sets `error`: a companion option without
// --mqtt, a password file that cannot be read or is empty, a password without a user, a CA
// file that cannot be read or is given without mqtts://, a topic prefix with wildcards.
std::optional<MqttSettings> ReadMqttOptions(const QCommandLineParser& parser, QString& error);

// The same broker rules for another option naming a broker (the site's --site URL): the
// URL, --mqtt-password-file and --mqtt-cafile as for --mqtt; --mqtt-topic is refused
// beside it. Returns nothing with an empty `error` when `urlOption` is not given; the
// password and CA options without either URL option are left to ReadMqttOptions to refuse.
std::optional<MqttSettings> ReadBrokerOptions(const QCommandLineParser& parser,
                                              const QString& urlOption, QString& error);

}  // namespace veltora
