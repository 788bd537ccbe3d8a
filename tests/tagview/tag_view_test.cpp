// The tag view driven in process: its history and caps, the table model and its order and
// filter, the sparkline and plot values, the export, and the window's opening and closing.

#include "tagview/tag_view.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QChart>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>

#include "intake/packet_intake.h"
#include "names/tag_names.h"
#include "session/monitor_session.h"
#include "session/tag_history.h"
#include "tagview/screen_fit.h"
#include "tagview/sparkline_delegate.h"
#include "tagview/tag_export.h"
#include "tagview/tag_filter_model.h"
#include "tagview/tag_plot.h"
#include "tagview/tag_table_model.h"
#include "tagview/tag_viewer.h"
#include "tests/support/fake_port_link.h"
#include "tests/support/test_support.h"
#include "tests/support/window_driver.h"
#include "window/frm_veltora.h"

using namespace veltora;
using veltora::testing::FakeClock;
using veltora::testing::FakeLink;
using veltora::testing::FakePortLink;
using veltora::testing::WindowDriver;

namespace {

// Drives the tag history, table model, plot, export and view with scripted reports, and checks
// exact values. A test pushes report lines into a fake link, lets one receive tick read them,
// moves the clock by hand, and runs a tag tick, which is what turns tags quiet and drops old
// samples. Models and views read the resulting table and history only when told to refresh. Times
// are counted from this start, 17:30:00 in the zone that initTestCase sets, so expected texts can
// be written out in full.
constexpr std::int64_t kStart = FakeClock::kWallStartMs;

// A monitor session keeping the tag view's history, and the tag viewer on it, on a
// hand-driven link and clock, as the window has them.
struct Session {
    // The members are built in the order they are declared: the session takes the link, the intake
    // comes from the session, and the viewer needs both the intake and the history the session
    // keeps. The tick signal is connected before the port opens, so the viewer is told of ticks
    // from the first one on.
    explicit Session(HistoryLimits limits = {})
        : session(clock, MakeLink(link), LogPlace{}),
          intake(session.Intake()),
          viewer(intake, session.KeepTagHistory(limits), clock) {
        QObject::connect(&session, &MonitorSession::tagTickDone, &viewer, &TagViewer::OnTagTick);
        session.Open(QStringLiteral("/dev/ttyUSB0"));
    }
    // The raw pointer is kept before ownership moves into the session, since a test still has to
    // feed the link afterwards. It may be used only while the session lives.
    static std::unique_ptr<PortLink> MakeLink(FakePortLink*& link) {
        auto owned = std::make_unique<FakePortLink>();
        link = owned.get();
        return owned;
    }
    // The reader sends `payloads` ("tag,frame,strength,flags"); one receive tick reads them.
    void Hear(std::initializer_list<const char*> payloads) {
        // The payloads are queued first and read by one CheckBuffer, so reports of one call share
        // a wall time; their order in the list is the order they are accepted in.
        for (const char* p : payloads) link->Receive(std::string("RX: ") + p + "\n\r");
        session.CheckBuffer();
    }
    // Moving the clock alone changes no tag's state. A tag silent for more than 3 s turns quiet at
    // the next call of this, so tests advance, hear and then tick.
    void Tick() { session.CheckTags(); }
    const TagHistory& History() const { return viewer.History(); }
    // The lookup is dereferenced without a test, so the tag must already have been accepted into
    // the history. For a tag that may be absent, ask IndexOf itself.
    std::size_t Index(std::int64_t tagId) const { return *History().IndexOf(tagId); }

    FakeClock clock;
    // Must stay declared before the session: MakeLink fills it while the session is being built,
    // and if it came later this null initialiser would run afterwards and wipe the pointer.
    FakePortLink* link = nullptr;
    MonitorSession session;
    PacketIntake& intake;
    // Declared last so that it is destroyed first, while the session, the history and the clock it
    // refers to still exist.
    TagViewer viewer;
};

// A short session: tags 7, 9 and 12, frames skipped and repeated, 9 going quiet and
// coming back.
void Replay(Session& s) {
    // Reports fall at 0, 250, 1000 and 1500 ms, then every 500 ms up to 6500 ms. Other tests rely
    // on these times and on the order of tags within a call, so a change here moves their expected
    // numbers.
    s.Hear({"7,100,3,0", "9,1,50,2"});
    s.Tick();
    s.clock.Advance(250);
    s.Hear({"7,101,2,1"});
    s.clock.Advance(750);
    s.Hear({"7,105,5,0", "9,1,52,0"});  // 7 skipped three frames; 9 repeated its frame
    s.Tick();
    s.clock.Advance(500);
    s.Hear({"12,40,-4,1", "7,90,6,0"});  // 7's frame falls: nothing skipped
    s.Tick();
    // Tag 9 was last heard at 1000 ms. The tick at 4000 ms finds exactly 3 s of silence and leaves
    // it active; the one at 4500 ms turns it quiet, and four more ticks find it still quiet.
    for (int i = 0; i < 10; ++i) {  // 9 quiet after more than 3 s; 7 and 12 keep talking
        s.clock.Advance(500);
        s.Hear({"7,200,8,0", "12,41,-3,1"});
        s.Tick();
    }
    s.Hear({"9,5,49,0"});  // back after going quiet
    s.Tick();
}

// Goes by the model's own row order, so on a proxy it gives the IDs as sorted and filtered, and on
// the table model in the order the tags were accepted.
std::vector<std::int64_t> TagIds(const QAbstractItemModel& model) {
    std::vector<std::int64_t> ids;
    for (int r = 0; r < model.rowCount(); ++r) {
        ids.push_back(model.index(r, TagTableModel::TagId).data().toLongLong());
    }
    return ids;
}

// A file that cannot be opened gives the same empty array as an empty file, so the comparison with
// the expected bytes is what reports it.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A window on a fake link, with the tag view reached through it.
struct Monitor : WindowDriver {
    // The link is handed over to the window, so its address is taken first; the pointer is good
    // only while the window keeps the link.
    Monitor() {
        auto link = std::make_unique<FakePortLink>();
        fake = link.get();
        window = veltora::testing::MakeWindow(std::move(link), clock, veltora::LogPlace{});
    }
    TagView* View() const { return window->Tags().View(); }
    // The view does not exist until it is first asked for, hence the null test before its
    // visibility is read.
    bool ViewShown() const { return View() != nullptr && View()->isVisible(); }
    FakePortLink* fake = nullptr;
};

}  // namespace

// QtTest runs initTestCase first and then the slots in the order declared. A slot ending in _data
// fills the rows for its namesake, which then runs once for each row.
class TagViewTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void historyKeepsCountsTheTableDoesNot();
    void capsKeepTheNewestSamples_data();
    void capsKeepTheNewestSamples();
    void modelPassesTheTesterAndNeverResets();
    void sortingAndFiltering_data();
    void sortingAndFiltering();
    void sparklineAndPlotFromTheSession();
    void plotBreaksWhereNoReportCame_data();
    void plotBreaksWhereNoReportCame();
    void plotEndsAtNowAndOpensAtAFittingSpan();
    void coverageColumns_data();
    void coverageColumns();
    void exportSaysItsScopeAndWhatItWrote();
    void fitsTheScreenWithItsFrame_data();
    void fitsTheScreenWithItsFrame();
    void tagIdColumnStaysInViewAndOrderHolds();
    void exportMatchesTheExpectedFile();
    void fastTimesMatchQtsLocalTime();
    void failedExportLeavesNothingBehind();
    void openingByButtonKeyAndDoubleClick();
    void closingKeysAndTheMainWindow();
    void selectionAndScrollSurviveUpdates();
    void copyGivesTabSeparatedRows();
    void pauseHoldsThePlot();
    void everyTabStopShowsTheFocus();
    void sizeAndSplitterRemembered();

private:
    // One folder serves the whole run, so settings a view stores in one test are still there for
    // the tests after it. It is removed with the test object.
    QTemporaryDir m_settings;
};

void TagViewTest::initTestCase() {
    // Local time with a half-hour offset, so the export's offset is tested in full.
    qputenv("TZ", "Asia/Kolkata");
    // Changing the variable is not enough for the C library: tzset makes it read the zone again
    // before times are formatted.
    tzset();
    QVERIFY(m_settings.isValid());
    // Both formats are redirected to the temporary folder, so remembered window sizes neither come
    // from nor end up in the settings of the person running the tests.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settings.path());
}

void TagViewTest::historyKeepsCountsTheTableDoesNot() {
    Session s;
    Replay(s);
    const TagStats& seven = s.History().Stats(s.Index(7));
    // Four reports with frames 100, 101, 105 and 90, then ten with frame 200. The repeats of frame
    // 200 count as reports but skip no frames.
    QCOMPARE(seven.reports, 14U);
    QCOMPARE(seven.framesSkipped, 3U + 109U);  // 101 -> 105, and 90 -> 200
    QCOMPARE(seven.firstWallMs, kStart);
    // 1000 ms, 500 ms and ten steps of 500 ms add up to 6500 ms.
    QCOMPARE(seven.lastWallMs, kStart + 6500);
    QCOMPARE(seven.timesQuiet, 0U);
    const TagStats& nine = s.History().Stats(s.Index(9));
    QCOMPARE(nine.reports, 3U);
    QCOMPARE(nine.framesSkipped, 3U);  // 1 -> 1 adds nothing, 1 -> 5 adds three
    QCOMPARE(nine.timesQuiet, 1U);     // counted once, not on every quiet tick
    QVERIFY(!nine.quiet);
    // The rows were numbered as the table numbers them.
    for (std::size_t i = 0; i < s.intake.rsTags().RecordCount(); ++i) {
        QCOMPARE(s.History().Stats(i).tagId, s.intake.rsTags().Rows()[i].TagID);
    }

    // As many tags as the table keeps rows for: a further tag is passed over.
    HistoryLimits few;
    // With room for two tags, tag 3 gets neither an index nor a sample, while tag 1's second
    // report is still recorded: two tags and three samples.
    few.maxTags = 2;
    Session full(few);
    full.Hear({"1,1,1,0", "2,1,1,0", "3,1,1,0", "1,2,5,0"});
    QCOMPARE(full.History().TagCount(), std::size_t{2});
    QVERIFY(!full.History().IndexOf(3));
    QCOMPARE(full.History().Samples(), std::size_t{3});

    // Frame numbers at the ends of their range: the gap is counted without overflow.
    Session far;
    far.Hear({"1,-9223372036854775807,1,0", "1,9223372036854775807,1,0"});
    // The two frames lie 18446744073709551614 apart, so one fewer were skipped between them. The
    // distance does not fit a signed 64-bit number, so it has to be worked out unsigned.
    QCOMPARE(far.History().Stats(0).framesSkipped, 18446744073709551613ULL);
}

void TagViewTest::capsKeepTheNewestSamples_data() {
    QTest::addColumn<int>("ringSlots");    // memory limit, in samples
    QTest::addColumn<int>("perTag");       // per-tag limit
    QTest::addColumn<int>("kept");         // samples kept after 30 reports of tag 1 and 3 of 2
    QTest::addColumn<int>("oldestOfOne");  // strength of tag 1's oldest sample kept
    QTest::addColumn<bool>("memoryHit");
    QTest::addColumn<bool>("tagHit");
    QTest::newRow("room for all") << 100 << 100 << 33 << 0 << false << false;
    // Tag 2 reports after tag 1's strengths 0, 10 and 20. The newest twelve samples are therefore
    // 21 to 29, one of tag 2, then 20 and 19, which makes 19 the oldest left of tag 1.
    QTest::newRow("memory limit") << 12 << 100 << 12 << 19 << true << false;
    // Tag 1 keeps its last five, 25 to 29, and tag 2 all three of its own, which makes eight. The
    // limit of one tag takes nothing from another.
    QTest::newRow("per-tag limit") << 100 << 5 << 8 << 25 << false << true;
}

void TagViewTest::capsKeepTheNewestSamples() {
    QFETCH(int, ringSlots);
    QFETCH(int, perTag);
    QFETCH(int, kept);
    QFETCH(int, oldestOfOne);
    QFETCH(bool, memoryHit);
    QFETCH(bool, tagHit);
    HistoryLimits limits;
    limits.samplesPerTag = static_cast<std::size_t>(perTag);
    // Enough bytes for `slots` samples and the ring's own overhead, not one more sample.
    for (limits.memoryBytes = 1;
         TagHistory(limits).MaxSlots() <= static_cast<std::size_t>(ringSlots);) {
        // Grows the budget a byte at a time until one sample too many would fit; the step back
        // below then leaves the largest budget that still holds the wanted number. This needs no
        // knowledge of a sample's size or the ring's overhead.
        ++limits.memoryBytes;
    }
    --limits.memoryBytes;
    // Also proves that the slot count did not jump past the wanted number in a single byte.
    QCOMPARE(TagHistory(limits).MaxSlots(), static_cast<std::size_t>(ringSlots));

    Session s(limits);
    for (int i = 0; i < 30; ++i) {
        const std::string p = "1," + std::to_string(i) + "," + std::to_string(i) + ",0";
        s.Hear({p.c_str()});
        if (i % 10 == 0) s.Hear({"2,1,99,0"});
        // Checked after each round of reports and not just at the end, so that going over a limit
        // for a moment also fails.
        QVERIFY(s.History().Samples() <= static_cast<std::size_t>(ringSlots));
        QVERIFY(s.History().RingBytes() <= limits.memoryBytes);
    }
    QCOMPARE(s.History().Samples(), static_cast<std::size_t>(kept));
    std::vector<int> one;
    // The front and back checks below hold because samples are visited from the oldest to the
    // newest.
    s.History().ForEachSample(
        s.Index(1), [&](const TagSample& x) { one.push_back(static_cast<int>(x.strength)); });
    QCOMPARE(one.front(), oldestOfOne);
    QCOMPARE(one.back(), 29);
    QCOMPARE(s.History().DroppedByMemoryLimit() > 0, memoryHit);
    QCOMPARE(s.History().DroppedByTagLimit() > 0, tagHit);
    // The view says which limit dropped samples.
    const TagView view(s.intake.rsTags(), s.History(), s.clock);
    const QString notice = view.findChild<QLabel*>("lblHistory")->text();
    QCOMPARE(notice.contains(QStringLiteral("over the memory limit")), memoryHit);
    QCOMPARE(notice.contains(QStringLiteral("over the limit of 5 a tag")), tagHit);
    // The age limit in the unit it is given in.
    QVERIFY2(notice.contains(QStringLiteral(", kept for %1 minutes").arg(limits.maxAgeMs / 60000)),
             qPrintable(notice));
    // The sparkline's last ten outlive the limits.
    QCOMPARE(s.History().Stats(s.Index(1)).recentCount, std::uint8_t{10});
    // The last ten strengths are 20 to 29. In the per-tag row the ring holds only 25 to 29, so the
    // recent strengths must be stored apart from it.
    QCOMPARE(s.History().Stats(s.Index(1)).recent.front(), std::int16_t{20});

    // Older than an hour: dropped at the next tick, whatever the limits.
    s.clock.Advance(limits.maxAgeMs + 1);
    s.Tick();
    QCOMPARE(s.History().Samples(), std::size_t{0});
    QCOMPARE(s.History().SampleCount(s.Index(1)), std::size_t{0});
    // The tag keeps its index after its samples have aged out, and new reports are recorded under
    // it as before.
    s.Hear({"1,31,31,0"});
    QCOMPARE(s.History().SampleCount(s.Index(1)), std::size_t{1});
}

void TagViewTest::modelPassesTheTesterAndNeverResets() {
    Session s;
    TagTableModel model(s.intake.rsTags(), s.History());
    // The tester listens to the model's signals from here on and fails the test on an inconsistent
    // one, so it has to be attached before the first Refresh.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);

    model.Refresh();
    QCOMPARE(model.rowCount(), 0);
    s.Hear({"7,100,3,0", "9,1,50,2"});
    s.Tick();
    model.Refresh();
    QCOMPARE(model.rowCount(), 2);
    // Both new tags arrive in one insertion, and fresh rows are not also reported as changed.
    QCOMPARE(inserts.count(), 1);
    QCOMPARE(changes.count(), 0);

    // Only tag 9's row changed: one dataChanged for that row alone.
    s.clock.Advance(500);
    s.Hear({"9,2,40,0"});
    s.Tick();
    model.Refresh();
    QCOMPARE(changes.count(), 1);
    QCOMPARE(changes[0][0].toModelIndex().row(), 1);
    QCOMPARE(changes[0][1].toModelIndex().row(), 1);
    model.Refresh();  // nothing new: nothing told
    QCOMPARE(changes.count(), 1);

    // The row's cells.
    s.clock.Advance(4000);
    s.Tick();  // both quiet
    // Its reports come on top of the earlier ones: tag 7 gets 1 + 14 = 15. Each tag also went
    // quiet once at the tick above, which is why tag 7 shows 1 and tag 9, quiet again during the
    // replay, shows 2.
    Replay(s);
    model.Refresh();
    QCOMPARE(resets.count(), 0);
    QCOMPARE(model.rowCount(), 3);
    const auto cell = [&](int row, int column) {
        return model.index(row, column).data().toString();
    };
    QCOMPARE(cell(0, TagTableModel::TagId), QStringLiteral("7"));
    QCOMPARE(cell(0, TagTableModel::State), QStringLiteral("active"));
    QCOMPARE(cell(0, TagTableModel::Strength), QStringLiteral("8"));
    QCOMPARE(cell(0, TagTableModel::Average), QStringLiteral("8"));
    QCOMPARE(cell(0, TagTableModel::Frame), QStringLiteral("200"));
    QCOMPARE(cell(0, TagTableModel::Flags), QStringLiteral("0"));
    QCOMPARE(cell(0, TagTableModel::FirstHeard), QStringLiteral("2026-01-01 17:30:00"));
    // 500 ms, 4000 ms and the replay's 6500 ms make 11 s after the start.
    QCOMPARE(cell(0, TagTableModel::LastHeard), QStringLiteral("2026-01-01 17:30:11"));
    QCOMPARE(cell(0, TagTableModel::Reports), QStringLiteral("15"));
    QCOMPARE(cell(0, TagTableModel::TimesQuiet), QStringLiteral("1"));
    QCOMPARE(cell(1, TagTableModel::TimesQuiet), QStringLiteral("2"));
    s.clock.Advance(4000);
    s.Tick();
    model.Refresh();
    QCOMPARE(cell(2, TagTableModel::State), QStringLiteral("quiet"));
    // A quiet tag has blank strength and average cells, not its last figures, even though the
    // history still holds its samples.
    QCOMPARE(cell(2, TagTableModel::Strength), QString());
    QCOMPARE(cell(2, TagTableModel::Average), QString());
    QCOMPARE(resets.count(), 0);
}

void TagViewTest::sortingAndFiltering_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("order");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<bool>("activeOnly");
    QTest::addColumn<std::vector<std::int64_t>>("expected");
    // Tags 5, 100, 21 (quiet), 1000 and -3: text order would put 1000 before 5.
    QTest::newRow("tag id up") << int(TagTableModel::TagId) << int(Qt::AscendingOrder) << QString()
                               << false << std::vector<std::int64_t>{-3, 5, 21, 100, 1000};
    QTest::newRow("tag id down") << int(TagTableModel::TagId) << int(Qt::DescendingOrder)
                                 << QString() << false
                                 << std::vector<std::int64_t>{1000, 100, 21, 5, -3};
    // Tag 21 is quiet, so its strength is blank and sorts before even the lowest number. The
    // others follow by value: 9, 12, 40, 90.
    QTest::newRow("strength, blank first")
        << int(TagTableModel::Strength) << int(Qt::AscendingOrder) << QString() << false
        << std::vector<std::int64_t>{21, -3, 1000, 5, 100};
    // Tags 21, 1000 and -3 have one report each and stay in the order they were accepted, also in
    // a descending sort. A sort that turned ties round would fail here.
    QTest::newRow("reports down") << int(TagTableModel::Reports) << int(Qt::DescendingOrder)
                                  << QString() << false
                                  << std::vector<std::int64_t>{100, 5, 21, 1000, -3};
    // Tags 5 and -3 both stand at frame 10; tag 5 was accepted first and so comes first.
    QTest::newRow("frame up") << int(TagTableModel::Frame) << int(Qt::AscendingOrder) << QString()
                              << false << std::vector<std::int64_t>{21, 1000, 5, -3, 100};
    QTest::newRow("id contains 10")
        << int(TagTableModel::TagId) << int(Qt::AscendingOrder) << QStringLiteral("10") << false
        << std::vector<std::int64_t>{100, 1000};
    QTest::newRow("id contains 00, not only at its start")
        << int(TagTableModel::TagId) << int(Qt::AscendingOrder) << QStringLiteral("00") << false
        << std::vector<std::int64_t>{100, 1000};
    QTest::newRow("filter text trimmed")
        << int(TagTableModel::TagId) << int(Qt::AscendingOrder) << QStringLiteral(" 00 ") << false
        << std::vector<std::int64_t>{100, 1000};
    QTest::newRow("active only") << int(TagTableModel::TagId) << int(Qt::AscendingOrder)
                                 << QString() << true
                                 << std::vector<std::int64_t>{-3, 5, 100, 1000};
    // The text 1 is also found in 21, but that tag is quiet, so both conditions have to apply
    // together.
    QTest::newRow("both") << int(TagTableModel::TagId) << int(Qt::AscendingOrder)
                          << QStringLiteral("1") << true << std::vector<std::int64_t>{100, 1000};
    QTest::newRow("no match") << int(TagTableModel::TagId) << int(Qt::AscendingOrder)
                              << QStringLiteral("77") << false << std::vector<std::int64_t>{};
}

void TagViewTest::sortingAndFiltering() {
    QFETCH(int, column);
    QFETCH(int, order);
    QFETCH(QString, filter);
    QFETCH(bool, activeOnly);
    QFETCH(std::vector<std::int64_t>, expected);
    Session s;
    s.Hear({"21,1,7,0"});
    s.clock.Advance(4000);
    s.Hear({"5,9,40,0", "100,900,90,0", "1000,3,12,0", "-3,10,9,0", "5,10,40,0", "100,901,90,0",
            "100,902,90,0"});
    s.Tick();  // 21 is quiet now
    TagTableModel model(s.intake.rsTags(), s.History());
    TagFilterModel proxy;
    proxy.setSourceModel(&model);
    // Attached while the source is still empty, so the tester also watches the proxy pass on the
    // insertion that Refresh causes.
    QAbstractItemModelTester tester(&proxy, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.Refresh();
    proxy.SetTagFilter(filter);
    proxy.SetActiveOnly(activeOnly);
    proxy.sort(column, static_cast<Qt::SortOrder>(order));
    QCOMPARE(TagIds(proxy), expected);
}

void TagViewTest::sparklineAndPlotFromTheSession() {
    Session s;
    Replay(s);
    TagTableModel model(s.intake.rsTags(), s.History());
    model.Refresh();
    // Tag 7's last ten strengths as received, not the table's kept figures.
    const QVariantList recent =
        model.index(0, TagTableModel::Recent).data(TagTableModel::SamplesRole).toList();
    QCOMPARE(recent, QVariantList(10, 8));
    Session rising;
    // The strengths run from -50 to 60 in steps of 10. Of the twelve, the last ten start at i = 3,
    // which gives -30.
    for (int i = 1; i <= 12; ++i) {
        const std::string p = "5," + std::to_string(i) + "," + std::to_string(i * 10 - 60) + ",0";
        rising.Hear({p.c_str()});
    }
    TagTableModel risingModel(rising.intake.rsTags(), rising.History());
    risingModel.Refresh();
    const QModelIndex cell = risingModel.index(0, TagTableModel::Recent);
    QCOMPARE(cell.data(TagTableModel::SamplesRole).toList(),
             (QVariantList{-30, -20, -10, 0, 10, 20, 30, 40, 50, 60}));
    QCOMPARE(cell.data().toString(), QStringLiteral("-30,-20,-10,0,10,20,30,40,50,60"));
    // The column of recent strengths sorts by the newest of them, here 60, and not by its text.
    QCOMPARE(cell.data(TagTableModel::SortRole).toLongLong(), 60);

    const QList<QPointF> points =
        SparklineDelegate::Points(QVariantList{0, 10, 5}, QRectF(0, 0, 20, 10));
    // The lowest value lies on the bottom edge and the highest on the top, since y grows
    // downwards; 5 is halfway. The points are spread evenly over the width of 20.
    QCOMPARE(points, (QList<QPointF>{{0, 10}, {10, 0}, {20, 5}}));
    // With equal values there is no range to scale by, so the line is drawn at half height instead
    // of dividing by zero.
    QCOMPARE(SparklineDelegate::Points(QVariantList{4, 4}, QRectF(0, 0, 10, 10)),
             (QList<QPointF>{{0, 5}, {10, 5}}));
    QVERIFY(SparklineDelegate::Points({}, QRectF(0, 0, 10, 10)).isEmpty());

    // Tag 9's samples inside the span only, in time order.
    const std::vector<PlotLine> lines =
        BuildPlotLines(s.History(), {s.Index(9), s.Index(12)}, kStart + 1, kStart + 6000);
    QCOMPARE(lines.size(), std::size_t{2});
    QCOMPARE(lines[0].tagId, std::int64_t{9});
    // Of tag 9's reports at 0, 1000 and 6500 ms, only the middle one lies between 1 and 6000 ms.
    QCOMPARE(lines[0].Points(), (QList<QPointF>{{double(kStart + 1000), 52}}));
    QCOMPARE(lines[1].tagId, std::int64_t{12});
    QCOMPARE(lines[1].segments.size(), std::size_t{1});
    // Tag 12 reports at 1500 ms and then every 500 ms. Up to and including 6000 ms that makes ten;
    // the one at 6500 ms is outside.
    QCOMPARE(lines[1].Points().size(), 10);
    QCOMPARE(lines[1].Points().front(), QPointF(double(kStart + 1500), -4));

    // Nothing selected: the five heard last, latest first.
    Session many;
    for (int tag = 1; tag <= 7; ++tag) {
        const std::string p = std::to_string(tag) + ",1,1,0";
        many.Hear({p.c_str()});
        many.clock.Advance(10);
    }
    // Puts an early tag back at the front, so the list has to go by the last report and not by the
    // order in which tags were first heard.
    many.Hear({"2,2,1,0"});
    std::vector<std::int64_t> recentIds;
    for (const std::size_t i : RecentlyHeard(many.History()))
        recentIds.push_back(many.History().Stats(i).tagId);
    QCOMPARE(recentIds, (std::vector<std::int64_t>{2, 7, 6, 5, 4}));

    // A long run is thinned, keeping the extremes.
    Session busy;
    for (int i = 0; i < 5000; ++i) {
        const std::string p =
            "1," + std::to_string(i) + "," + std::to_string(i == 2500 ? 999 : i % 7) + ",0";
        // One report in the middle has strength 999 while the others stay at 6 or below. Thinning
        // by taking every n-th sample could lose it, which the check for 999 would show.
        busy.Hear({p.c_str()});
        busy.clock.Advance(10);
    }
    const std::vector<PlotLine> thin = BuildPlotLines(busy.History(), {0}, kStart, kStart + 50000);
    const QList<QPointF> thinPoints = thin[0].Points();
    QVERIFY(thinPoints.size() <= kMostPoints);
    QVERIFY(std::any_of(thinPoints.begin(), thinPoints.end(),
                        [](const QPointF& p) { return p.y() == 999; }));

    // The view's chart holds the same values.
    TagView view(s.intake.rsTags(), s.History(), s.clock);
    view.SetSpanMinutes(1);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QList<QAbstractSeries*> series = view.Plot()->Chart()->series();
    // Works on a copy of the chart's list, so the chart is untouched. Hidden series may still be
    // in the chart and must not count as drawn.
    series.removeIf([](QAbstractSeries* x) { return !x->isVisible(); });
    QStringList names;
    for (QAbstractSeries* x : series) names << x->name();
    // Tag 9 spoke last, and in the call before it tag 12 came after tag 7, so the latest-first
    // order is 9, 12, 7.
    QCOMPARE(names, (QStringList{"9", "12", "7"}));
    QList<QPointF> nine;
    s.History().ForEachSample(
        s.Index(9), [&](const TagSample& x) { nine << QPointF(double(x.wallMs), x.strength); });
    QCOMPARE(view.Plot()->Lines().front().Points(), nine);
}

void TagViewTest::plotBreaksWhereNoReportCame_data() {
    // Tag 4's reports, each this many ms after the one before; the sizes of the line's
    // segments.
    QTest::addColumn<QList<int>>("gaps");
    QTest::addColumn<QList<int>>("segments");
    QTest::newRow("steady reports: one line") << QList<int>{500, 500, 500} << QList<int>{4};
    // Joining and breaking meet at the 3 s after which a tag turns quiet: 3000 ms of silence still
    // joins, and 3001 ms breaks, as the next row shows.
    QTest::newRow("a gap of the ageing time joins") << QList<int>{3000, 500} << QList<int>{3};
    QTest::newRow("a gap just over it breaks") << QList<int>{500, 3001, 500} << QList<int>{2, 2};
    QTest::newRow("a 6.2 s silence") << QList<int>{500, 500, 6200, 500, 500} << QList<int>{3, 3};
    // The first two reports each stand alone and form segments of one point; they must not be lost
    // for want of a neighbour.
    QTest::newRow("a lone report between silences")
        << QList<int>{4000, 4000, 100} << QList<int>{1, 1, 2};
}

void TagViewTest::plotBreaksWhereNoReportCame() {
    QFETCH(QList<int>, gaps);
    QFETCH(QList<int>, segments);
    Session s;
    s.Hear({"4,1,-60,0"});
    int frame = 1;
    for (const int gap : gaps) {
        s.clock.Advance(gap);
        // Frame numbers rise by one across each silence, so only the time between reports can
        // cause the break, not a skipped frame.
        const std::string p = "4," + std::to_string(++frame) + ",-61.5,0";
        s.Hear({p.c_str()});
    }
    const std::vector<PlotLine> lines =
        BuildPlotLines(s.History(), {0}, kStart, s.clock.Now().wallMs);
    QList<int> sizes;
    for (const QList<QPointF>& segment : lines[0].segments) sizes << int(segment.size());
    QCOMPARE(sizes, segments);
    QCOMPARE(lines[0].Points().back().y(), -61.5);  // the exact strength

    // Thinning a long run keeps its break: 2,000 reports, 40 s of silence, 2,000 more.
    Session busy;
    for (int i = 0; i < 4000; ++i) {
        const std::string p = "1," + std::to_string(i) + ",5,0";
        busy.Hear({p.c_str()});
        busy.clock.Advance(i == 1999 ? 40000 : 100);
    }
    const std::vector<PlotLine> thin =
        BuildPlotLines(busy.History(), {0}, kStart, busy.clock.Now().wallMs);
    QCOMPARE(thin[0].segments.size(), std::size_t{2});
    // The two points over the usual cap are room for a line in two segments.
    QVERIFY(thin[0].Points().size() <= kMostPoints + 2);
    // The last point before the silence and the first after it must both survive thinning, or the
    // gap would look longer than its 40 s.
    QCOMPARE(thin[0].segments[1].front().x() - thin[0].segments[0].back().x(), 40000.0);
}

void TagViewTest::plotEndsAtNowAndOpensAtAFittingSpan() {
    Session s;
    s.Hear({"7,1,10,0"});
    s.clock.Advance(20 * 1000);
    s.Hear({"7,2,11,0"});
    {
        // 20 s of samples: the last minute, not ten minutes of empty plot.
        TagView view(s.intake.rsTags(), s.History(), s.clock);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.SpanMinutes(), 1);
        const auto axisEnd = [&] {
            const QList<QAbstractAxis*> axes = view.Plot()->Chart()->axes(Qt::Horizontal);
            // The cast relies on the plot's horizontal axis being a date and time axis.
            return static_cast<QDateTimeAxis*>(axes.front())->max().toMSecsSinceEpoch();
        };
        QCOMPARE(axisEnd(), s.clock.Now().wallMs);
        // A tick later the axis ends at the new now, not at the next step.
        s.clock.Advance(500);
        s.Tick();
        view.Refresh();
        // The hand-driven clock does not move between Refresh and this check, so the axis end can
        // be compared to the millisecond.
        QCOMPARE(axisEnd(), s.clock.Now().wallMs);
    }
    // Five minutes of samples open at ten minutes; over an hour's worth at sixty.
    s.clock.Advance(5 * 60 * 1000);
    s.Hear({"7,3,12,0"});
    TagView later(s.intake.rsTags(), s.History(), s.clock);
    later.show();
    QVERIFY(QTest::qWaitForWindowExposed(&later));
    // The samples now cover 5 minutes and 20.5 s, which calls for the ten-minute span.
    QCOMPARE(later.SpanMinutes(), 10);
    // A span the user picked stays when the view is shown again.
    later.findChild<QComboBox*>("cboSpan")->setCurrentIndex(0);
    later.hide();
    later.show();
    QCOMPARE(later.SpanMinutes(), 1);
}

void TagViewTest::coverageColumns_data() {
    // One tag's reports: frame numbers, the ms between reports, the strength fields.
    QTest::addColumn<QList<int>>("frames");
    QTest::addColumn<QList<int>>("gaps");  // before each report after the first
    QTest::addColumn<QStringList>("strengths");
    QTest::addColumn<QString>("share");
    QTest::addColumn<QString>("silence");
    QTest::addColumn<QStringList>("lowMeanHigh");
    QTest::newRow("every frame") << QList<int>{1, 2, 3, 4} << QList<int>{500, 500, 500}
                                 << QStringList{"-60", "-61", "-62", "-63"}
                                 << QStringLiteral("100.0 %") << QStringLiteral("0.5 s")
                                 << QStringList{"-63", "-61.50", "-60"};
    // Frames 1 to 4 make four, of which three came: 75.0 %. The strengths add up to -197.75, and a
    // third of that is -65.92 when rounded to two places.
    QTest::newRow("one frame skipped")
        << QList<int>{1, 2, 4} << QList<int>{500, 1000} << QStringList{"-67.5", "-70", "-60.25"}
        << QStringLiteral("75.0 %") << QStringLiteral("1.0 s")
        << QStringList{"-70", "-65.92", "-60.25"};
    // The spans are 5 alone and then 5 to 6: three frames expected and three received. Counted as
    // a single span, the share would pass 100 %.
    QTest::newRow("a repeated frame starts a new span")
        << QList<int>{5, 5, 6} << QList<int>{200, 200} << QStringList{"1", "2", "3"}
        << QStringLiteral("100.0 %") << QStringLiteral("0.2 s") << QStringList{"1", "2.00", "3"};
    QTest::newRow("a frame going back starts a new span")
        << QList<int>{10, 11, 3, 4} << QList<int>{100, 6200, 100} << QStringList{"0", "0", "0", "0"}
        << QStringLiteral("100.0 %") << QStringLiteral("6.2 s") << QStringList{"0", "0.00", "0"};
    // Each span covers frames 1 to 3 with two received, so four of six. That is 66.67 %, shown as
    // 66.6 because the share is cut and not rounded.
    QTest::newRow("gaps in two spans")
        << QList<int>{1, 3, 1, 3} << QList<int>{100, 100, 100} << QStringList{"2", "2", "2", "2"}
        << QStringLiteral("66.6 %") << QStringLiteral("0.1 s") << QStringList{"2", "2.00", "2"};
    QTest::newRow("a single report")
        << QList<int>{7} << QList<int>{} << QStringList{"+3.25"} << QStringLiteral("100.0 %")
        << QStringLiteral("0.0 s") << QStringList{"3.25", "3.25", "3.25"};
    // Two of 1001 frames is 0.1998 %, which shows as 0.1: another case where rounding would give a
    // higher figure.
    QTest::newRow("one of a thousand frames missed: not 100 %")
        << QList<int>{1, 1001} << QList<int>{100} << QStringList{"1", "1"}
        << QStringLiteral("0.1 %") << QStringLiteral("0.1 s") << QStringList{"1", "1.00", "1"};
}

void TagViewTest::coverageColumns() {
    QFETCH(QList<int>, frames);
    QFETCH(QList<int>, gaps);
    QFETCH(QStringList, strengths);
    QFETCH(QString, share);
    QFETCH(QString, silence);
    QFETCH(QStringList, lowMeanHigh);
    Session s;
    for (qsizetype i = 0; i < frames.size(); ++i) {
        if (i > 0) s.clock.Advance(gaps[i - 1]);
        const QString p = QStringLiteral("3,%1,%2,0").arg(frames[i]).arg(strengths[i]);
        // The temporary bytes live until the end of this statement, and Hear has copied the text
        // by then.
        s.Hear({p.toLatin1().constData()});
    }
    s.Tick();
    TagTableModel model(s.intake.rsTags(), s.History());
    model.Refresh();
    const auto cell = [&](int column) { return model.index(0, column).data().toString(); };
    QCOMPARE(cell(TagTableModel::FramesReceived), share);
    QCOMPARE(cell(TagTableModel::LongestSilence), silence);
    QCOMPARE((QStringList{cell(TagTableModel::Lowest), cell(TagTableModel::Mean),
                          cell(TagTableModel::Highest)}),
             lowMeanHigh);
}

void TagViewTest::exportSaysItsScopeAndWhatItWrote() {
    Session s;
    s.Hear({"7,100,-67.5,3", "9,1,50,2", "12,4,8,1"});
    s.clock.Advance(500);
    s.Hear({"7,101,-67.25,0"});
    s.Tick();
    TagView view(s.intake.rsTags(), s.History(), s.clock);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto* grid = view.findChild<QTableView*>("grdTags");
    auto* note = view.findChild<QLabel*>("lblNote");
    QTemporaryDir dir;

    // Nothing selected: all tags.
    QCOMPARE(view.ExportScopeText(), QStringLiteral("Export the history of all 3 tags"));
    const QString all = dir.filePath(QStringLiteral("all.csv"));
    QVERIFY(!note->isVisible());
    QCOMPARE(view.ExportTo(all), QString());
    QCOMPARE(note->text(), QStringLiteral("Exported 4 samples of 3 tags to %1").arg(all));
    QVERIFY(note->isVisible());
    // A header and four samples, each line ended by CR and LF, the last one too.
    QCOMPARE(ReadAll(all).count("\r\n"), 5);

    // Tag 7 selected (the first row by tag ID): its two samples only, exactly.
    grid->selectionModel()->select(view.Proxy()->index(0, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QCOMPARE(view.ExportScopeText(), QStringLiteral("Export the history of the selected tag"));
    const QString one = dir.filePath(QStringLiteral("one.csv"));
    QCOMPARE(view.ExportTo(one), QString());
    // Strengths appear as they were received, -67.25 and not a rounded figure, and the times carry
    // the half-hour offset of the zone set for the run.
    QCOMPARE(ReadAll(one), QByteArray("tag,time,strength,frame,flags\r\n"
                                      "7,2026-01-01T17:30:00.000+05:30,-67.5,100,3\r\n"
                                      "7,2026-01-01T17:30:00.500+05:30,-67.25,101,0\r\n"));
    QCOMPARE(note->text(), QStringLiteral("Exported 2 samples of 1 tags to %1").arg(one));

    grid->selectionModel()->select(view.Proxy()->index(2, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QCOMPARE(view.ExportScopeText(), QStringLiteral("Export the history of the 2 selected tags"));
    // A failed export leaves the last success's line and says nothing of its own there.
    QVERIFY(!view.ExportTo(dir.filePath(QStringLiteral("no/such/x.csv"))).isEmpty());
    QCOMPARE(note->text(), QStringLiteral("Exported 2 samples of 1 tags to %1").arg(one));
}

void TagViewTest::fitsTheScreenWithItsFrame_data() {
    QTest::addColumn<QRect>("wanted");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("fitted");
    // The frame is 4 px at the left, right and bottom and 28 px at the top, so it takes 8 px of a
    // screen's width and 32 px of its height. The fitted rectangles below are the contents without
    // the frame.
    const QMargins frame(4, 28, 4, 4);
    const QSize minimum(600, 300);
    Q_UNUSED(minimum);
    // 1366x768 with a 27 px panel at the top: the default 1040x760 loses its frame's
    // height and more, and its frame's top lands on the panel's edge.
    QTest::newRow("1366x768 under a panel")
        << QRect(0, 0, 1040, 760) << frame << QRect(0, 27, 1366, 741)
        << QRect(4, 55, 1040, 741 - 32);
    // QT_SCALE_FACTOR=2 on 1280x800: the screen is 640x400 in the view's pixels.
    QTest::newRow("1280x800 at 2x")
        << QRect(0, 0, 1040, 760) << frame << QRect(0, 0, 640, 400) << QRect(4, 28, 632, 368);
    // The right edge of the frame touches the screen's: x becomes 1366 - 4 - 800 = 562. Height and
    // size fit already and stay as they were.
    QTest::newRow("remembered beyond the right edge")
        << QRect(1500, 100, 800, 600) << frame << QRect(0, 0, 1366, 768)
        << QRect(1366 - 4 - 800, 100, 800, 600);
    QTest::newRow("remembered on a screen to the left, gone now")
        << QRect(-1800, -300, 800, 600) << frame << QRect(0, 0, 1366, 768)
        << QRect(4, 28, 800, 600);
    QTest::newRow("already on screen: unchanged")
        << QRect(100, 100, 800, 600) << frame << QRect(0, 0, 1366, 768)
        << QRect(100, 100, 800, 600);
    // The free area starts at x = 1366. The frame runs from 1396 to 2304 and so lies inside it,
    // which means positions are judged against the given area and not against zero.
    QTest::newRow("on a second screen to the right")
        << QRect(1400, 50, 900, 700) << frame << QRect(1366, 0, 1920, 1080)
        << QRect(1400, 50, 900, 700);
    QTest::newRow("smaller than the least: made the least")
        << QRect(10, 40, 100, 100) << frame << QRect(0, 0, 1366, 768) << QRect(10, 40, 600, 300);
    // An empty rectangle stands for nothing remembered: 800 - 8 by 600 - 32 gives 792 by 568.
    QTest::newRow("no size remembered: all that fits")
        << QRect() << frame << QRect(0, 0, 800, 600) << QRect(4, 28, 792, 568);
}

void TagViewTest::fitsTheScreenWithItsFrame() {
    QFETCH(QRect, wanted);
    QFETCH(QMargins, frame);
    QFETCH(QRect, available);
    QFETCH(QRect, fitted);
    const QRect got = FitOnScreen(wanted, frame, available, QSize(600, 300));
    QCOMPARE(got, fitted);
    // The frame around it lies on the screen's free area.
    QVERIFY(available.contains(got.marginsAdded(frame)));

    // The view itself, remembered off screen, comes back on it with the assumed frame,
    // and its least size fits the smallest screen above.
    Session s;
    TagView view(s.intake.rsTags(), s.History(), s.clock);
    // 632 by 368 is what the 640 by 400 screen leaves inside the frame. A larger least size could
    // not be fitted there.
    QVERIFY(view.minimumSizeHint().width() <= 632);
    QVERIFY(view.minimumSizeHint().height() <= 368);
    view.setGeometry(QRect(5000, 5000, 700, 500));
    view.FitToScreen();
    const QRect screen = view.screen()->availableGeometry();
    QVERIFY2(screen.contains(view.geometry().marginsAdded(kAssumedFrame)),
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(view.x())
                            .arg(view.y())
                            .arg(view.width())
                            .arg(view.height())));
}

void TagViewTest::everyTabStopShowsTheFocus() {
    Session s;
    s.Hear({"1,1,-60,0", "2,1,-70,0"});
    TagView view(s.intake.rsTags(), s.History(), s.clock);
    view.show();
    view.activateWindow();
    // Without an active window the application has no focus widget, and the walk below would have
    // nowhere to start.
    QVERIFY(QTest::qWaitForWindowActive(&view));
    // Round the Tab key's chain once; each stop must look different with the focus.
    QWidget* first = QApplication::focusWidget();
    QVERIFY(first != nullptr);
    QStringList stops;
    QWidget* widget = first;
    do {
        QTest::keyClick(widget, Qt::Key_Tab);
        QWidget* next = QApplication::focusWidget();
        QVERIFY(next != nullptr);
        QVERIFY2(next != widget, "Tab does not leave it");
        // Taken while the focus is already on the next widget. The focus then goes back for the
        // second picture, so the two differ by the focus alone.
        const QImage unfocused = widget->grab().toImage();
        stops << widget->metaObject()->className();
        widget->setFocus(Qt::TabFocusReason);
        QVERIFY2(widget->grab().toImage() != unfocused,
                 qPrintable(QStringLiteral("no focus shows on %1 (%2)")
                                .arg(QString::fromLatin1(widget->metaObject()->className()),
                                     widget->objectName())));
        // Puts the focus where Tab had moved it, so that the next round carries on from there.
        next->setFocus(Qt::TabFocusReason);
        widget = next;
        // Ends the loop when the chain settles into a circle that does not include the first
        // widget.
        QVERIFY2(stops.size() < 20, "the chain does not come round");
    } while (widget != first);
    // The controls a user reaches: the tabs, the filter, Active only, the span, Pause,
    // Export, Raw lines and the table.
    QVERIFY2(stops.contains(QStringLiteral("QTabBar")), qPrintable(stops.join(u' ')));
    // A control added to the chain or dropped from it changes this number, so it has to be updated
    // along with the view.
    QCOMPARE(stops.size(), 8);
}

void TagViewTest::tagIdColumnStaysInViewAndOrderHolds() {
    Session s;
    for (int tag = 1; tag <= 30; ++tag) {
        const std::string p = std::to_string(tag) + ",1," + std::to_string(tag) + ",0";
        s.Hear({p.c_str()});
    }
    s.Tick();
    TagView view(s.intake.rsTags(), s.History(), s.clock);
    // Narrow and low enough that the columns and the 30 rows do not fit, as the scrolling below
    // needs both scroll bars to have a range.
    view.resize(600, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto* grid = view.findChild<QTableView*>("grdTags");
    auto* ids = view.findChild<QTableView*>("grdTagIds");
    QVERIFY(ids != nullptr && ids->isVisible());

    // Scrolled to the far right, the Tag ID column still shows at the left edge, with the
    // same rows as the table beside it.
    grid->horizontalScrollBar()->setValue(grid->horizontalScrollBar()->maximum());
    QVERIFY(grid->horizontalScrollBar()->value() > 0);
    QCOMPARE(ids->x(), grid->frameWidth());
    QCOMPARE(ids->width(), grid->columnWidth(TagTableModel::TagId));
    // Moving to the State column brings it out from under the Tag ID column.
    const QModelIndex state = view.Proxy()->index(0, TagTableModel::State);
    grid->scrollTo(state);
    // The Tag ID column covers the table's left edge, so a cell scrolled just into the viewport
    // could still be hidden beneath it. Its left edge has to lie beyond that column's width.
    QVERIFY(grid->visualRect(state).left() >= ids->width());
    grid->horizontalScrollBar()->setValue(grid->horizontalScrollBar()->maximum());
    grid->verticalScrollBar()->setValue(10);
    QCOMPARE(ids->verticalScrollBar()->value(), 10);
    QCOMPARE(ids->rowAt(0), grid->rowAt(0));

    // Its header shows the table's sort indicator, in the order the style draws it; a
    // click on it sorts by tag ID the other way.
    grid->sortByColumn(TagTableModel::Strength, Qt::DescendingOrder);
    QCOMPARE(ids->horizontalHeader()->sortIndicatorSection(), int(TagTableModel::Strength));
    QCOMPARE(ids->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
    grid->sortByColumn(TagTableModel::TagId, Qt::AscendingOrder);
    // The table was sorted upwards by tag ID just before, so the click has to turn the order round
    // and bring tag 30 to the top.
    QTest::mouseClick(ids->horizontalHeader()->viewport(), Qt::LeftButton, {}, QPoint(10, 5));
    QCOMPARE(grid->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
    QCOMPARE(TagIds(*view.Proxy()).front(), std::int64_t{30});

    // Sorted by strength, descending: a key pressed in the table holds the order, and the
    // bottom line says so; new strengths do not move the rows until the hold ends.
    grid->sortByColumn(TagTableModel::Strength, Qt::DescendingOrder);
    grid->setFocus();
    grid->setCurrentIndex(view.Proxy()->index(0, 1));
    const std::vector<std::int64_t> before = TagIds(*view.Proxy());
    QTest::keyClick(grid, Qt::Key_Down);
    QCOMPARE(view.OrderHold(), TagView::Hold::Keys);
    auto* note = view.findChild<QLabel*>("lblNote");
    QVERIFY2(note->text().contains(QStringLiteral("Order held")), qPrintable(note->text()));
    s.clock.Advance(1000);
    s.Hear({"1,2,99,0"});  // tag 1 would go to the top
    s.Tick();
    view.Refresh();
    QCOMPARE(TagIds(*view.Proxy()), before);
    // The key was pressed 1000 ms earlier, so a full hold time from here is certain to be past its
    // end. The order is let go at the following Refresh.
    s.clock.Advance(TagView::kKeyHoldMs);
    s.Tick();
    view.Refresh();
    QCOMPARE(view.OrderHold(), TagView::Hold::None);
    QCOMPARE(TagIds(*view.Proxy()).front(), std::int64_t{1});
    QCOMPARE(note->text(), QString());
    QVERIFY(!note->isVisible());  // the whole line left to the history's state

    // The pointer over the table holds it too.
    QTest::mouseMove(grid->viewport(), QPoint(50, 50));
    // The pointer's move reaches the view through the event loop, so the hold is waited for and
    // not checked at once.
    QTRY_COMPARE(view.OrderHold(), TagView::Hold::Pointer);
    s.clock.Advance(1000);
    s.Hear({"2,2,120,0"});
    s.Tick();
    view.Refresh();
    QCOMPARE(TagIds(*view.Proxy()).front(), std::int64_t{1});
    QTest::mouseMove(view.findChild<QLabel*>("lblHistory"), QPoint(5, 5));
    QTRY_COMPARE(view.OrderHold(), TagView::Hold::None);
    // There is no Refresh after the pointer leaves: ending the hold must itself sort the rows by
    // the strengths that came in meanwhile, and tag 2 now has 120.
    QCOMPARE(TagIds(*view.Proxy()).front(), std::int64_t{2});
}

void TagViewTest::exportMatchesTheExpectedFile() {
    Session s;
    s.Hear({"7,100,3,0", "9,1,50,2"});
    s.clock.Advance(1250);
    s.Hear({"7,101,-2,1", "1000000000000,5,7.5,0"});  // 7.5 written as received
    s.clock.Advance(3599 * 1000 - 1250 + 7);          // just inside the hour kept
    s.Hear({"9,2,51,0"});
    QTemporaryDir dir;
    const QString all = dir.filePath(QStringLiteral("all.csv"));
    // An empty list of tags means all of them, and an empty result means success.
    QCOMPARE(ExportHistoryCsv(s.History(), {}, all), QString());
    QCOMPARE(ReadAll(all), ReadAll(QStringLiteral(VELTORA_EXPECTED_DIR "/tag_history.csv")));

    // The selected tags only, in the order accepted.
    const QString some = dir.filePath(QStringLiteral("some.csv"));
    QCOMPARE(ExportHistoryCsv(s.History(), {s.Index(9)}, some), QString());
    // The second time is 1250 ms plus the rest of the sum above, 3599007 ms after the start: 59
    // minutes, 59 seconds and 7 ms past 17:30.
    QCOMPARE(ReadAll(some), QByteArray("tag,time,strength,frame,flags\r\n"
                                       "9,2026-01-01T17:30:00.000+05:30,50,1,2\r\n"
                                       "9,2026-01-01T18:29:59.007+05:30,51,2,0\r\n"));
    // Nothing but the two finished files may remain, so a temporary file left over from writing
    // would show up here.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), (QStringList{"all.csv", "some.csv"}));
}

void TagViewTest::fastTimesMatchQtsLocalTime() {
    const QByteArray kept = qgetenv("TZ");
    // A failed comparison returns from the test at once. The guard still puts the zone back then,
    // as later tests expect times in it.
    const auto restore = qScopeGuard([&] {
        qputenv("TZ", kept);
        tzset();
    });
    // Around the changes to and from summer time, before 1970, across a leap day, and in
    // zones west of Greenwich and with half-hour offsets.
    const std::int64_t springBerlin = 1774746000000;   // 2026-03-29 01:00 UTC
    const std::int64_t autumnStJohns = 1793590200000;  // 2026-11-01 03:30 UTC
    const std::int64_t leapDay = 951782400000;         // 2000-02-29 00:00 UTC
    for (const char* zone : {"Europe/Berlin", "America/St_Johns", "Asia/Kolkata", "UTC"}) {
        qputenv("TZ", zone);
        tzset();
        // Made anew after each change of zone, but kept across the four starting times, so
        // whatever it remembers from one time must not spoil the next, even on a jump back by
        // decades.
        IsoTimeWriter writer;
        for (const std::int64_t base : {springBerlin, autumnStJohns, leapDay, std::int64_t{-1}}) {
            // Covers two hours either side in 35 steps. The extra 13 ms keep the millisecond
            // digits changing, and around -1 the range runs from negative times to positive ones.
            for (std::int64_t ms = base - 2 * 3600 * 1000; ms <= base + 2 * 3600 * 1000;
                 ms += 7 * 60 * 1000 + 13) {
                QByteArray fast;
                writer.Append(ms, fast);
                QCOMPARE(QString::fromLatin1(fast), IsoLocalTime(ms));
            }
        }
    }
}

void TagViewTest::failedExportLeavesNothingBehind() {
    Session s;
    // Each line of the export takes at least 45 bytes, so 2000 samples make some 90 KB, far more
    // than the 16 KB disk below can hold.
    for (int i = 0; i < 2000; ++i) {
        const std::string p = "123456," + std::to_string(i) + ",42,0";
        s.Hear({p.c_str()});
    }
    TagView view(s.intake.rsTags(), s.History(), s.clock);
    QSignalSpy failures(&view, &TagView::exportFailed);

    // A folder that is not there.
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("no/such/history.csv"));
    QVERIFY(!view.ExportTo(missing).isEmpty());
    QCOMPARE(failures.count(), 1);
    // The message box is found after ExportTo has returned, so it must not block the caller until
    // it is answered.
    QVERIFY(view.findChild<QMessageBox*>() != nullptr);

    // A disk that fills up halfway: the old file stays whole, no temporary file is left.
    if (::geteuid() != 0) QSKIP("mounting a small tmpfs needs root");
    const QString mountPoint = dir.filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(mountPoint));
    if (QProcess::execute(QStringLiteral("mount"),
                          {"-t", "tmpfs", "-o", "size=16k", "tmpfs", mountPoint}) != 0) {
        QSKIP("no tmpfs could be mounted");
    }
    const auto unmount =
        qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {mountPoint}); });
    const QString target = mountPoint + QStringLiteral("/history.csv");
    {
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old contents\n");
    }
    const QString failure = view.ExportTo(target);
    QVERIFY(!failure.isEmpty());
    QCOMPARE(failures.count(), 2);
    QCOMPARE(ReadAll(target), QByteArray("old contents\n"));
    // Hidden files are listed too, since a temporary file may have a name that starts with a dot.
    QCOMPARE(QDir(mountPoint).entryList(QDir::Files | QDir::Hidden), QStringList{"history.csv"});
}

void TagViewTest::openingByButtonKeyAndDoubleClick() {
    // Before Open, by the button: an empty view, and the main window as it was.
    {
        Monitor m;
        m.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m.window.get()));
        const QSize size = m.window->size();
        QTest::mouseClick(m.Get<QPushButton>("cmdTags"), Qt::LeftButton);
        QVERIFY(m.ViewShown());
        QCOMPARE(m.View()->windowTitle(), QStringLiteral("Veltora \u2013 Tags"));
        QCOMPARE(m.View()->Model()->rowCount(), 0);
        QVERIFY(m.IsLoaded());
        QCOMPARE(m.window->size(), size);
        QCOMPARE(m.Data(), QString());
        QCOMPARE(m.Tags(), QString());
    }
    // Ctrl+T, and a double-click on the pane or its text; after Open, the rows show.
    for (const char* how : {"ctrl+t", "fraTags", "lblTags"}) {
        Monitor m;
        m.window->show();
        QVERIFY(QTest::qWaitForWindowActive(m.window.get()));
        QTest::mouseClick(m.Get<QPushButton>("cmdOpen"), Qt::LeftButton);
        m.fake->Receive("RX: 12,345,3,0\n\r");
        m.window->CheckBuffer();
        m.window->CheckTags();
        // Kept from before the view opens, to show that opening it leaves the main window's own
        // text alone.
        const QString tags = m.Tags();
        // Compares the text and not the pointer, as two equal literals need not share an address.
        if (std::string(how) == "ctrl+t") {
            QTest::keyClick(m.window.get(), Qt::Key_T, Qt::ControlModifier);
        } else {
            QWidget* target = m.Get<QWidget>(how);
            QTest::mouseDClick(target, Qt::LeftButton, {}, QPoint(5, 5));
        }
        QVERIFY2(m.ViewShown(), how);
        QCOMPARE(m.View()->Model()->rowCount(), 1);
        QCOMPARE(m.Tags(), tags);
    }
}

void TagViewTest::closingKeysAndTheMainWindow() {
    Monitor m;
    m.window->show();
    m.window->ShowTagView();
    QVERIFY(QTest::qWaitForWindowExposed(m.View()));
    // Ctrl+W closes the view only; it opens again.
    m.View()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m.View()));
    // Sent to the table inside the view, so the shortcut has to work wherever the focus is and not
    // just on the window itself.
    QTest::keyClick(m.View()->findChild<QTableView*>("grdTags"), Qt::Key_W, Qt::ControlModifier);
    QVERIFY(!m.ViewShown());
    QVERIFY(m.window->isVisible());
    // The view is still there after closing, merely hidden. Without this attribute it does not
    // count when Qt decides whether the last window has closed.
    QVERIFY(!m.View()->testAttribute(Qt::WA_QuitOnClose));
    m.window->ShowTagView();
    QVERIFY(m.ViewShown());
    // An ordinary window: resizable, with a maximise button.
    QVERIFY(m.View()->isWindow());
    QVERIFY(m.View()->minimumSize() != m.View()->maximumSize());
    QVERIFY(m.View()->windowFlags() & Qt::Window);
    // The masked type must be exactly a plain window; a dialog or tool window also carries the
    // window bit tested above, but differs here.
    QCOMPARE(m.View()->windowFlags() & Qt::WindowType_Mask, Qt::Window);
    // Closing the main window closes it too.
    m.window->close();
    QVERIFY(!m.ViewShown());
}

void TagViewTest::selectionAndScrollSurviveUpdates() {
    Session s;
    for (int tag = 1; tag <= 60; ++tag) {
        const std::string p = std::to_string(tag) + ",1," + std::to_string(tag) + ",0";
        s.Hear({p.c_str()});
    }
    s.Tick();
    TagView view(s.intake.rsTags(), s.History(), s.clock);
    view.resize(800, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto* grid = view.findChild<QTableView*>("grdTags");
    grid->sortByColumn(TagTableModel::Strength, Qt::DescendingOrder);
    grid->selectionModel()->select(view.Proxy()->index(30, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Sorted downwards, row r holds tag 60 - r, so the two rows are tags 30 and 29.
    grid->selectionModel()->select(view.Proxy()->index(31, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // The selection is compared as a set, because the order in which it is listed may follow the
    // rows as they move.
    const auto sorted = [](std::vector<std::size_t> tags) {
        std::sort(tags.begin(), tags.end());
        return tags;
    };
    const std::vector<std::size_t> selected = sorted(view.SelectedTags());
    QCOMPARE(selected.size(), std::size_t{2});
    grid->verticalScrollBar()->setValue(20);
    const int scroll = grid->verticalScrollBar()->value();
    QVERIFY(scroll > 0);

    // New tags, changed strengths that move rows about, and tags going quiet.
    for (int round = 0; round < 3; ++round) {
        // Neither selected tag is among those heard below. After the third step they have been
        // silent for 4500 ms and turn quiet, so the selection is also tested on rows whose
        // strength goes blank.
        s.clock.Advance(1500);
        for (int tag = 1; tag <= 80; tag += 3) {
            // Low tags now get high strengths, for example 99 for tag 1, which turns the order of
            // the heard rows round.
            const std::string p = std::to_string(tag) + ",2," + std::to_string(100 - tag) + ",0";
            s.Hear({p.c_str()});
        }
        s.Tick();
        view.Refresh();
        QCOMPARE(sorted(view.SelectedTags()), selected);
        QCOMPARE(grid->verticalScrollBar()->value(), scroll);
    }
    // The loop hears 61, 64, 67, 70, 73, 76 and 79 beyond the first 60 tags: seven new rows.
    QCOMPARE(view.Model()->rowCount(), 67);
}

void TagViewTest::copyGivesTabSeparatedRows() {
    Session s;
    s.Hear({"7,100,3,0", "9,1,50,2", "12,4,8,1"});
    s.Tick();
    TagView view(s.intake.rsTags(), s.History(), s.clock);
    // Tag 12 is named; 7 is not, and its Name cell stays blank.
    QTemporaryDir dir;
    const QString namesFile = dir.filePath("tags.csv");
    {
        // The braces close the file and so flush it before the names are read.
        QFile file(namesFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("12,Gate K\xc3\xb6ln\n");
    }
    TagNames names(namesFile.toStdString(), true);
    QVERIFY(names.Check());
    view.SetNames(&names);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto* grid = view.findChild<QTableView*>("grdTags");
    grid->selectionModel()->select(view.Proxy()->index(2, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Row 2 was selected before row 0, yet the copied text has to list them in the order shown.
    grid->selectionModel()->select(view.Proxy()->index(0, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    grid->setFocus();
    QApplication::clipboard()->clear();
    QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(),
             QStringLiteral(
                 "Tag ID\tName\tState\tStrength\tAverage\tLast 10\tFrame\tFlags\tFirst heard\t"
                 "Last heard\tReports\tFrames skipped\tTimes quiet\tFrames received\t"
                 "Longest silence\tLowest\tMean\tHighest\n"
                 "7\t\tactive\t3\t3\t3\t100\t0\t2026-01-01 17:30:00\t2026-01-01 17:30:00\t1\t0\t0\t"
                 "100.0 %\t0.0 s\t3\t3.00\t3\n"
                 "12\tGate K\u00f6ln\tactive\t8\t8\t8\t4\t1\t2026-01-01 17:30:00\t2026-01-01 "
                 "17:30:00\t1\t0\t0\t100.0 %\t0.0 s\t8\t8.00\t8\n"));
}

void TagViewTest::pauseHoldsThePlot() {
    Session s;
    s.Hear({"7,1,10,0"});
    TagView view(s.intake.rsTags(), s.History(), s.clock);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const auto points = [&] {
        // A plot with no line counts as no points, as front() must not be called on an empty list.
        return view.Plot()->Lines().empty() ? 0 : view.Plot()->Lines().front().Points().size();
    };
    QCOMPARE(points(), 1);
    view.findChild<QPushButton*>("cmdPause")->click();
    s.clock.Advance(500);
    s.Hear({"7,2,11,0"});
    s.Tick();
    view.Refresh();
    QCOMPARE(points(), 1);                                 // held still
    QCOMPARE(s.History().SampleCount(0), std::size_t{2});  // while recording goes on
    view.findChild<QPushButton*>("cmdPause")->click();
    // Resuming draws the samples recorded during the pause at once, without waiting for a Refresh.
    QCOMPARE(points(), 2);

    // Hidden, it draws nothing.
    view.hide();
    s.Hear({"7,3,12,0"});
    view.Refresh();
    // The third report is in the history, but Refresh leaves the plot of a hidden view as it was.
    QCOMPARE(points(), 2);
}

void TagViewTest::sizeAndSplitterRemembered() {
    Session s;
    QList<int> sizes;
    {
        TagView view(s.intake.rsTags(), s.History(), s.clock);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.resize(700, 520);
        auto* splitter = view.findChild<QSplitter*>("splTags");
        splitter->setSizes({300, 150});
        // Read back from the splitter, which shares out its real height and need not use the two
        // numbers as given.
        sizes = splitter->sizes();
        view.close();
    }
    // Made after the first view is gone, so the size and the split can only come from the stored
    // settings.
    TagView again(s.intake.rsTags(), s.History(), s.clock);
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    QCOMPARE(again.size(), QSize(700, 520));
    QCOMPARE(again.findChild<QSplitter*>("splTags")->sizes(), sizes);
}

QTEST_MAIN(TagViewTest)
#include "tag_view_test.moc"
