// The site face's publishing on a real broker: 20,000 first placements, far more than it
// lets wait unacknowledged, all reach the broker and nothing is left waiting; a move made
// while they go arrives ahead of most of them, not behind them all.

#include <QtTest>
#include <string>
#include <utility>
#include <vector>

#include "intake/clock.h"
#include "site/site_face.h"
#include "tests/support/test_broker.h"

using veltora::testing::PublishAll;
using veltora::testing::Received;
using veltora::testing::TestBroker;
using veltora::testing::TestSubscriber;

namespace {

constexpr int kReaders = 5;
constexpr int kTagsEach = 4000;  // under a heard's 4,096

std::string Heard(const std::string& reader, int firstTag, int tags, int reports) {
    std::string json = "{\"v\":1,\"reader\":\"" + reader + "\",\"tags\":[";
    for (int i = 0; i < tags; ++i) {
        if (i > 0) json += ',';
        json += "{\"tag\":" + std::to_string(firstTag + i) +
                ",\"reports\":" + std::to_string(reports) + ",\"strength\":5}";
    }
    return json + "]}";
}

}  // namespace

class SitePublishTest : public QObject {
    Q_OBJECT
private slots:
    void sendsEveryPlaceAndTheMoveAheadOfThem();
};

void SitePublishTest::sendsEveryPlaceAndTheMoveAheadOfThem() {
    QTemporaryDir dir;
    TestBroker broker(dir.path());
    // The broker keeps every place for the test's subscriber however far it falls behind:
    // by default it holds 1,000 beyond those in flight and drops the rest, which a
    // subscriber on a busy machine can need.
    QVERIFY2(broker.Start({}, {"allow_anonymous true", "max_queued_messages 0"}),
             broker.Log().constData());
    TestSubscriber sub;
    QVERIFY(sub.Connect(broker.Port(), "veltora-site/#"));
    QTRY_COMPARE_WITH_TIMEOUT(sub.Subscriptions(), 1, 5000);

    veltora::SiteOptions options;
    options.broker.broker.host = QStringLiteral("127.0.0.1");
    options.broker.broker.port = broker.Port();
    options.history.on = false;
    // As scripts/measure-site: a tag moves on the first heard that puts another reader ahead.
    options.where.windowSeconds = 1;
    options.where.holdSeconds = 0;
    // Heard once each: none may go away while a slow build still sends their places.
    options.where.awayAfterSeconds = 600;
    veltora::SystemClock clock;
    veltora::SiteFace face(options, clock);
    face.Start();
    QTRY_VERIFY_WITH_TIMEOUT(face.IsUp(), 5000);

    std::vector<std::pair<std::string, std::string>> messages;
    for (int r = 0; r < kReaders; ++r) {
        const std::string reader = "r" + std::to_string(r);
        messages.emplace_back("veltora/pc/" + reader + "/heard",
                              Heard(reader, r * 10000, kTagsEach, 1));
    }
    QVERIFY(PublishAll(broker.Port(), messages));
    const auto places = [&sub] { return sub.CountPrefixed("veltora-site/tag/"); };
    // Once the places have begun to arrive, tag 0 (placed at r0) is heard far better at
    // "gate": a move made while the places go, in a later drain than theirs.
    QTRY_VERIFY_WITH_TIMEOUT(places() > 0, 10000);
    QVERIFY(PublishAll(broker.Port(), {{"veltora/pc/gate/heard", Heard("gate", 0, 1, 50)}}));
    // The places still to come once the broker has the heard: on a slow build many went
    // while the publisher connected.
    const std::size_t waitingAtMove = std::size_t{kReaders * kTagsEach} - places();

    // Every tag's first place, and tag 0's again at gate (unless both went as one).
    QTRY_VERIFY_WITH_TIMEOUT(places() >= std::size_t{kReaders * kTagsEach}, 60000);
    // Nothing left waiting, in the outbox or for an acknowledgement (the two are seen
    // together: between an acknowledgement and the drain it wakes, none is unacknowledged
    // while the outbox still holds the next).
    QTRY_VERIFY_WITH_TIMEOUT(face.Outbox().Empty() && face.Subscriber().Unacked() == 0, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(
        sub.Last("veltora-site/tag/0").find("\"where\":\"gate\"") != std::string::npos, 5000);

    std::size_t placesBefore = 0;
    std::size_t placesAfter = 0;
    bool moved = false;
    for (const Received& m : sub.Messages()) {
        if (m.topic == "veltora-site/move") {
            QVERIFY2(m.payload.find("\"from\":\"r0\",\"to\":\"gate\"") != std::string::npos,
                     m.payload.c_str());
            moved = true;
        } else if (m.topic.rfind("veltora-site/tag/", 0) == 0) {
            ++(moved ? placesAfter : placesBefore);
        }
    }
    QVERIFY(moved);
    // Handed to the library all at once, every place made before the move went ahead of it;
    // here most of those still to come when it was made came after it.
    QVERIFY2(placesAfter * 2 > waitingAtMove,
             qPrintable(QStringLiteral("%1 places before the move, %2 after, %3 still to come "
                                       "when it was made")
                            .arg(placesBefore)
                            .arg(placesAfter)
                            .arg(waitingAtMove)));
    face.Stop();
}

QTEST_GUILESS_MAIN(SitePublishTest)
#include "site_publish_test.moc"
