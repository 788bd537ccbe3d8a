/*
 * Checks that a monitoring session is written down as a scenario which replays to the same result.
 * Some tests call the capture directly with clock readings made by hand; others put a tap between
 * a fake link and the packet intake, so that the bytes the intake reads land in the capture too.
 * The file is then compared as text or run through the replay. The remaining tests cover a capture
 * that ends early or never opens; the reason for an early end is handed out once.
 */
#include "capture/session_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture_tap.h"
#include "capture/scenario_text.h"
#include "intake/packet_intake.h"
#include "tests/support/test_support.h"
#include "tools/replay.h"

namespace veltora {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::FakeLink;
using testing::Lines;
using testing::LogPayloads;
using testing::Slurp;

// Sets TZ for one test and puts it back.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        // Copied into a string, since the setenv below may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TZ")) m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Without a value when TZ was not set at all; the destructor then unsets it, which is not the
    // same as setting it to an empty text.
    std::optional<std::string> m_old;
};

class SessionCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("veltora-capture-" + std::to_string(::getpid()));
        // A process id can come round again, so files left by an earlier run that was cut short
        // are cleared first.
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "session.scn").string();
    }
    void TearDown() override { fs::remove_all(dir); }
    // Both clocks advance together, the wall clock staying kWallStartMs ahead of the monotonic
    // one.
    static ClockReading At(std::int64_t monotonicMs) {
        return {monotonicMs, testing::kWallStartMs + monotonicMs};
    }
    fs::path dir;
    std::string path;
};

TEST_F(SessionCaptureTest, WritesTheSessionAsAScenario) {
    // In this notation a minus sign means east of UTC, so the zone is UTC+5:30 and 15:09 UTC
    // appears as 20:39 in the header.
    const ZoneGuard zone("IST-5:30");
    SessionCapture capture;
    // 1773500966789 ms: 2026-03-14 15:09:26.789 UTC; the monotonic clock stands at .250.
    ASSERT_EQ(capture.Open(path, "/dev/ttyUSB0", {86'400'250, 1773500966789}, true), "");
    // The wall time is 0 from here on, because the waits come from the monotonic field: 86400350 -
    // 86400250 is 100 ms, written as wait 0.100. Calls with equal times, like the read and the
    // tick below, get no wait between them.
    capture.ReceiveTick({86'400'350, 0});
    // The length is passed because the text contains a NUL, where a plain literal would end: 13 +
    // 11 + 5 = 29 bytes. The one read becomes three rx lines, cut after each line end, with the
    // unfinished rest on its own line.
    capture.Read(std::string("RX: 1,2,3,4\n\rRX: 5,6\x00\xff\n\rRX: 9", 29), {86'400'450, 0});
    capture.ReceiveTick({86'400'450, 0});
    capture.Logging(true, {86'400'500, 0});  // no change: nothing written
    capture.Logging(false, {86'400'500, 0});
    capture.TagTick({86'401'250, 0});
    // The loss and the return are written as scenario comments, with the tab in the message
    // escaped so that the comment stays on one line.
    capture.Lost("Resource temporarily\tunavailable", {86'401'300, 0});
    capture.Back({86'402'301, 0});
    capture.Close();
    EXPECT_EQ(Slurp(path), "# veltora capture " VELTORA_VERSION
                           " /dev/ttyUSB0 2026-03-14T20:39:26.789+05:30\n"
                           "wait 0.250\n"
                           "log on\n"
                           "wait 0.100\n"
                           "buffer\n"
                           "wait 0.100\n"
                           "rx RX: 1,2,3,4\\n\\r\n"
                           "rx RX: 5,6\\x00\\xff\\n\\r\n"
                           "rx RX: 9\n"
                           "buffer\n"
                           "wait 0.050\n"
                           "log off\n"
                           "wait 0.750\n"
                           "tags\n"
                           "wait 0.050\n"
                           "# lost Resource temporarily\\tunavailable\n"
                           "wait 1.001\n"
                           "# back\n");
    EXPECT_EQ(capture.Size(), Slurp(path).size());
    EXPECT_FALSE(capture.Active());
    EXPECT_FALSE(capture.TakeFailure().has_value());
}

// The intake, the capture and the tap on one clock, as a window wires them; the replayed
// texts must be those of the session. The session's clock starts at .700 of a second, so a
// tag heard at .1 of a later second ages differently unless the replay clock is put on the
// same phase.
TEST_F(SessionCaptureTest, ReplayGivesTheSessionsTextsAndLog) {
    const fs::path sessionLog = dir / "session.log";
    const fs::path replayLog = dir / "replay.log";
    FakeClock clock;
    // Starting at 5.7 s puts step 4, where the first tags arrive, at 6.1 s.
    clock.Set(5'700);
    FakeLink link;
    PacketIntake intake(clock, PacketLog(sessionLog.string()));
    intake.dbBuildRS();
    SessionCapture capture;
    ASSERT_EQ(capture.Open(path, "test", clock.Now(), false), "");
    CaptureTap tap(link, capture, clock);

    std::string expected;
    bool logging = false;
    // 12 s of ticks: the receive tick every 100 ms, the tag tick every 500 ms.
    for (int step = 1; step <= 120; ++step) {
        clock.Advance(100);
        if (step == 4) link.Receive("RX: 7,1,3,0\n\rRX: 8,1,5,0\n");
        // Opens with the CR missing from the previous read, so tag 8's line end is split between
        // two ticks. The other two lines are not valid packets and must be handled the same way in
        // the replay.
        if (step == 5) link.Receive("\rjunk RX: 7,2,x,0\n\rRX: 1,2,3\n\r");
        if (step == 10) logging = true;
        // Logging is on from step 10 to step 69, so the log gets 7,3,2,0 here and 8,2,4,0 once
        // step 21 brings its second half. The packets of steps 4, 5 and 75 stay out of it.
        if (step == 20) link.Receive("RX: 7,3,2,0\n\rRX: 8,2,");
        if (step == 21) link.Receive("4,0\n\r");
        if (step == 70) logging = false;
        if (step == 75) link.Receive("RX: 9,1,1,1\n\r");
        // The replay repeats the order of these calls, so it has to match the session's: the
        // logging state first, then the bytes, which the tap records during CheckBuffer, then the
        // tick that took them. Calling Logging on every step is fine, as an unchanged state writes
        // nothing.
        capture.Logging(logging, clock.Now());
        const PacketIntake::Tick tick = intake.CheckBuffer(tap, logging);
        capture.ReceiveTick(clock.Now());
        if (tick.status) expected += "data " + scenario::Escape(*tick.status) + "\n";
        ASSERT_FALSE(tick.logFailure) << *tick.logFailure;
        if (step % 5 == 0) {
            const auto text = TextOf(intake.CheckTags());
            capture.TagTick(clock.Now());
            // A tag tick without a new text is still captured but adds nothing to the expected
            // output.
            if (text) expected += "tags " + scenario::Escape(*text) + "\n";
        }
    }
    capture.Close();
    ASSERT_FALSE(capture.TakeFailure().has_value());

    std::ostringstream out, err;
    ASSERT_EQ(replay::Run(Slurp(path), replayLog.string(), out, err), 0) << err.str();
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(LogPayloads(replayLog), LogPayloads(sessionLog));
    // Two empty logs would also pass the comparison above, so the payloads are spelled out.
    EXPECT_EQ(LogPayloads(sessionLog), (std::vector<std::string>{"7,3,2,0", "8,2,4,0"}));
}

// Every byte value goes into the file and comes back out of it unchanged, and the replay
// driver holds the same buffer as the intake that read them.
TEST_F(SessionCaptureTest, EveryByteValueRoundTrips) {
    std::string bytes;
    // The second round makes byte 255 be followed by byte 0 as well.
    for (int round = 0; round < 2; ++round) {
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    }
    bytes += "RX: 1,2,3,4\n\r\n\r\r\n";
    FakeClock clock;
    FakeLink link;
    PacketIntake intake(clock, PacketLog(std::string()));
    intake.dbBuildRS();
    SessionCapture capture;
    ASSERT_EQ(capture.Open(path, "test", clock.Now()), "");
    CaptureTap tap(link, capture, clock);
    link.Receive(bytes);
    const PacketIntake::Tick tick = intake.CheckBuffer(tap, false);
    capture.ReceiveTick(clock.Now());
    link.Receive("x");  // and one byte more in a later tick
    const PacketIntake::Tick after = intake.CheckBuffer(tap, false);
    capture.ReceiveTick(clock.Now());
    capture.Close();

    std::string back;
    // The capture cuts the bytes into rx lines at line ends. Joined again in file order they must
    // give the original stream, whatever the cuts; waits and ticks are skipped.
    for (const std::string& line : Lines(Slurp(path))) {
        if (line.rfind("rx ", 0) != 0) continue;
        const auto text = scenario::Unescape(line.substr(3));
        ASSERT_TRUE(text.has_value()) << line;
        back += *text;
    }
    EXPECT_EQ(back, bytes + "x");
    std::ostringstream out, err;
    ASSERT_EQ(replay::Run(Slurp(path), "", out, err), 0) << err.str();
    EXPECT_EQ(out.str(), "data " + scenario::Escape(*tick.status) + "\ndata " +
                             scenario::Escape(*after.status) + "\n");
}

TEST_F(SessionCaptureTest, StopsAtTheSizeLimitOnAWholeLine) {
    constexpr std::uint64_t kMax = 1000;
    SessionCapture capture;
    ASSERT_EQ(capture.Open(path, "test", At(0), false, kMax), "");
    int ticks = 0;
    // A round writes up to 11 bytes of wait, 22 of rx and 7 of buffer, 40 in all, so fewer than 25
    // rounds reach the limit. The 200 is there to end the loop if capturing never stops.
    for (; ticks < 200 && capture.Active(); ++ticks) {
        capture.Read("RX: 12,345,3,0\n\r", At(ticks * 100));
        capture.ReceiveTick(At(ticks * 100));
    }
    EXPECT_FALSE(capture.Active());
    EXPECT_LT(ticks, 200);
    const std::string text = Slurp(path);
    EXPECT_LE(text.size(), kMax);
    EXPECT_GT(text.size(), kMax - 40);  // filled up to the last whole line that fits
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(capture.Size(), text.size());
    const auto failure = capture.TakeFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("size limit of 1000 bytes"), std::string::npos) << *failure;
    EXPECT_FALSE(capture.TakeFailure().has_value());  // told once
    capture.ReceiveTick(At(999'999));                 // nothing more is written
    EXPECT_EQ(Slurp(path), text);
    std::ostringstream out, err;
    // A capture cut off at the limit must still be a valid scenario from start to end.
    EXPECT_EQ(replay::Run(text, "", out, err), 0) << err.str();
}

// A tiny tmpfs: the write that does not fit ends capturing with the system's reason, once,
// and the file still replays.
TEST_F(SessionCaptureTest, WriteFailureStopsCapturingOnce) {
    const std::string mnt = (dir / "small").string();
    fs::create_directories(mnt);
    // Mounting needs privileges that a test run often lacks; the test is then skipped, not failed.
    if (::mount("veltora-capture", mnt.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // Unmounts on every way out of the test, a failed ASSERT included, and before TearDown removes
    // the directory. It is declared ahead of the capture, so it is destroyed after it: umount
    // fails while a file on the mount is open.
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{mnt};
    SessionCapture capture;
    const std::string small = mnt + "/session.scn";
    ASSERT_EQ(capture.Open(small, "test", At(0)), "");
    // At a little over 300 bytes a round, 16 KiB are full after about 50 rounds, far below the cap
    // of 1000.
    const std::string read(300, '7');
    int ticks = 0;
    for (; ticks < 1000 && capture.Active(); ++ticks) {
        capture.Read(read, At(ticks * 100));
        capture.ReceiveTick(At(ticks * 100));
    }
    const std::string text = Slurp(small);
    EXPECT_FALSE(capture.Active());
    EXPECT_LT(ticks, 1000);
    const auto failure = capture.TakeFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("No space left on device"), std::string::npos) << *failure;
    EXPECT_FALSE(capture.TakeFailure().has_value());
    // The write that ran out of space must not leave part of a line behind, or the replay below
    // would stop at it.
    EXPECT_EQ(text.back(), '\n');
    std::ostringstream out, err;
    EXPECT_EQ(replay::Run(text, "", out, err), 0) << err.str();
}

// Whatever the cause, the message has to name both the path and the reason, and the capture has to
// stay inactive.
TEST_F(SessionCaptureTest, OpenRefusesWhatIsNotARegularFile) {
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* reason;
    };
    for (const Case& c : {Case{fifo, "not a regular file"},  // no reader: must not block
                          Case{dir.string(), "Is a directory"},
                          Case{(dir / "no" / "such").string(), "No such file or directory"}}) {
        SessionCapture capture;
        const std::string message = capture.Open(c.path, "test", At(0));
        EXPECT_NE(message.find(c.path), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_FALSE(capture.Active());
        capture.ReceiveTick(At(100));  // harmless when not capturing
    }
}

}  // namespace
}  // namespace veltora
