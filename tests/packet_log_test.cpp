/*
 * Checks the packet log: the layout of a line, appending across runs, error messages and the place
 * of the file. LogPacket returns an empty string on success and a message on failure, so the tests
 * compare that result and then read the file back. Each fixture test gets its own temporary
 * folder.
 */
#include "log/packet_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace veltora {
namespace {

// A file that cannot be opened reads as empty. Binary mode keeps the CRLF endings as written.
std::string ReadAll(const std::string& path) {
    std::string content;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
        std::fclose(f);
    }
    return content;
}

class PacketLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/veltora-log-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/veltora.log";
    }
    // rmdir removes only an empty folder, so the log has to go first.
    void TearDown() override {
        std::remove(path.c_str());
        ::rmdir(dir.c_str());
    }
    std::string dir;
    std::string path;
};

TEST_F(PacketLogTest, LineIsDateSpaceTimeTabPayloadCRLF) {
    // The 123 milliseconds are dropped: the expected text is built from 1767268800 whole seconds,
    // in local time, so it holds in any time zone.
    const std::int64_t wallMs = 1767268800123;  // 2026-01-01 12:00:00.123 UTC
    const std::string line = PacketLog::FormatLine("12,345,3,0", wallMs);
    const std::time_t secs = 1767268800;
    std::tm local{};
    ::localtime_r(&secs, &local);
    char date[64], time[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    std::strftime(date, sizeof date, "%x", &local);
#pragma GCC diagnostic pop
    std::strftime(time, sizeof time, "%X", &local);
    EXPECT_EQ(line, std::string(date) + " " + time + "\t12,345,3,0\r\n");
}

TEST_F(PacketLogTest, CreatesThenAppendsWithoutTruncating) {
    const PacketLog log(path);
    EXPECT_EQ(log.LogPacket(" 1,2,3,4", 0), "");
    EXPECT_EQ(log.LogPacket("5,6,7,8", 1000), "");
    EXPECT_EQ(ReadAll(path), PacketLog::FormatLine(" 1,2,3,4", 0) + PacketLog::FormatLine("5,6,7,8", 1000));
    const PacketLog again(path);  // a new run appends to what is there
    EXPECT_EQ(again.LogPacket("9,9,9,9", 2000), "");
    // The extra byte is the leading space of the first payload, which is logged as given. In the C
    // locale that makes 28 + 27 + 27 = 82 bytes.
    EXPECT_EQ(ReadAll(path).size(), 3 * PacketLog::FormatLine("5,6,7,8", 1000).size() + 1);
}

TEST_F(PacketLogTest, FailureNamesTheFileAndTheReason) {
    const PacketLog missingDir(dir + "/no/such/dir/veltora.log");
    const std::string msg = missingDir.LogPacket("1,2,3,4", 0);
    EXPECT_NE(msg.find(dir + "/no/such/dir/veltora.log"), std::string::npos) << msg;
    EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
    EXPECT_NE(PacketLog("").LogPacket("1,2,3,4", 0), "");
}

// A write cut short (here by the file size limit, as a full disk would) leaves no torn
// line behind.
TEST_F(PacketLogTest, ShortWriteLeavesNoTornLine) {
    const PacketLog log(path);
    ASSERT_EQ(log.LogPacket("1,1,1,1", 0), "");
    const std::string before = ReadAll(path);
    // Exceeding the limit raises SIGXFSZ, which would end the process. Ignored, it lets the write
    // fail with an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again. Ten bytes are less than a whole
    // line, which forces a partial write.
    small.rlim_cur = before.size() + 10;  // room for part of the next line only
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string msg = log.LogPacket("2,2,2,2", 0);
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_NE(msg, "");
    EXPECT_EQ(ReadAll(path), before);
}

TEST(PacketLogPath, BesideTheExecutable) {
    const std::string p = PacketLog::PathBesideExecutable();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.substr(p.rfind('/') + 1), "veltora.log");
    struct stat st{};
    // Only the folder must exist; the log itself need not have been created yet.
    EXPECT_EQ(::stat(p.substr(0, p.rfind('/')).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
}  // namespace veltora
