#include "log/packet_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "tests/support/test_support.h"

namespace veltora {
namespace {

using veltora::testing::Slurp;

class PacketLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/veltora-log-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/veltora.log";
    }
    void TearDown() override {
        std::remove(path.c_str());
        ::rmdir(dir.c_str());
    }
    std::string dir;
    std::string path;
};

TEST_F(PacketLogTest, LineIsDateSpaceTimeTabPayloadCRLF) {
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

// The expected text is written out, not built with the formatter under test: a date whose
// day and month cannot be told apart would let a swap through.
TEST(PacketLogFormat, DateAndTimeInTheCLocaleFormats) {
    const char* oldTz = std::getenv("TZ");
    const std::string savedTz = oldTz ? oldTz : "";
    const std::string savedLocale = std::setlocale(LC_ALL, nullptr);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::setlocale(LC_ALL, "C");
    const std::int64_t wallMs = 1773500966789;  // 2026-03-14 15:09:26.789 UTC
    EXPECT_EQ(PacketLog::FormatLine("12,345,3,0", wallMs), "03/14/26 15:09:26\t12,345,3,0\r\n");
    EXPECT_EQ(PacketLog::FormatLine("1,2,3,4", 1767225599999),  // 2025-12-31 23:59:59.999
              "12/31/25 23:59:59\t1,2,3,4\r\n");
    if (oldTz)
        ::setenv("TZ", savedTz.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    std::setlocale(LC_ALL, savedLocale.c_str());
}

TEST_F(PacketLogTest, CreatesThenAppendsWithoutTruncating) {
    const PacketLog log(path);
    EXPECT_EQ(log.LogPacket(" 1,2,3,4", 0), "");
    EXPECT_EQ(log.LogPacket("5,6,7,8", 1000), "");
    EXPECT_EQ(Slurp(path),
              PacketLog::FormatLine(" 1,2,3,4", 0) + PacketLog::FormatLine("5,6,7,8", 1000));
    const PacketLog again(path);  // a new run appends to what is there
    EXPECT_EQ(again.LogPacket("9,9,9,9", 2000), "");
    EXPECT_EQ(Slurp(path).size(), 3 * PacketLog::FormatLine("5,6,7,8", 1000).size() + 1);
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
    const std::string before = Slurp(path);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = before.size() + 10;  // room for part of the next line only
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string msg = log.LogPacket("2,2,2,2", 0);
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_NE(msg, "");
    EXPECT_EQ(Slurp(path), before);
}

// What stands at the log's place, and whether the log may write there.
struct PlaceCase {
    const char* name;
    // Makes the place inside `dir`; returns the log's path.
    std::function<std::string(const std::string& dir)> make;
    LinkPolicy links;
    bool written;         // the line lands in `dir`/target
    const char* message;  // part of the failure message when refused
};

class PacketLogPlace : public PacketLogTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(PacketLogPlace, OnlyARegularFileIsWritten) {
    const PlaceCase& c = GetParam();
    const std::string target = dir + "/target";
    const std::string logPath = c.make(dir);
    const std::string msg = PacketLog(logPath, c.links).LogPacket("1,2,3,4", 0);
    struct stat st {};
    if (c.written) {
        EXPECT_EQ(msg, "");
        EXPECT_EQ(Slurp(target), PacketLog::FormatLine("1,2,3,4", 0));
    } else {
        EXPECT_NE(msg.find(logPath), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
        // A target that was there is untouched; one that was not is not created.
        if (::stat(target.c_str(), &st) == 0) {
            EXPECT_EQ(Slurp(target), "before\n");
        }
    }
    ::unlink(logPath.c_str());
    ::unlink(target.c_str());
}

std::string MakeTarget(const std::string& dir) {
    const std::string target = dir + "/target";
    FILE* f = std::fopen(target.c_str(), "w");
    std::fputs("before\n", f);
    std::fclose(f);
    return target;
}

INSTANTIATE_TEST_SUITE_P(
    Places, PacketLogPlace,
    ::testing::Values(PlaceCase{"missing_file_created",
                                [](const std::string& d) { return d + "/target"; },
                                LinkPolicy::Refuse, true, ""},
                      PlaceCase{"link_refused_at_default",
                                [](const std::string& d) {
                                    MakeTarget(d);
                                    ::symlink("target", (d + "/veltora.log").c_str());
                                    return d + "/veltora.log";
                                },
                                LinkPolicy::Refuse, false, "symbolic link"},
                      PlaceCase{"dangling_link_refused_at_default",
                                [](const std::string& d) {
                                    ::symlink("target", (d + "/veltora.log").c_str());
                                    return d + "/veltora.log";
                                },
                                LinkPolicy::Refuse, false, "symbolic link"},
                      PlaceCase{"named_link_followed",
                                [](const std::string& d) {
                                    ::symlink("target", (d + "/veltora.log").c_str());
                                    return d + "/veltora.log";
                                },
                                LinkPolicy::Follow, true, ""},
                      PlaceCase{"named_link_to_a_device_refused",
                                [](const std::string& d) {
                                    ::symlink("/dev/null", (d + "/veltora.log").c_str());
                                    return d + "/veltora.log";
                                },
                                LinkPolicy::Follow, false, "not a regular file"},
                      PlaceCase{"directory_refused",
                                [](const std::string& d) {
                                    ::mkdir((d + "/veltora.log").c_str(), 0755);
                                    return d + "/veltora.log";
                                },
                                LinkPolicy::Follow, false, "Is a directory"}),
    [](const auto& placeCase) { return std::string(placeCase.param.name); });

// Runs `body` in a child process and reports how it ended: a log call that blocks, or a
// write that raises SIGPIPE, must show here rather than hang or kill the test run.
struct ChildEnd {
    bool finished = false;  // ended within the time given
    int status = 0;         // waitpid's status
    std::string output;     // what the child wrote to its pipe
};

ChildEnd RunInChild(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        const std::string out = body();
        (void)!::write(pipeFds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    ChildEnd end;
    // Bounded: 100 looks, 50 ms apart. The child's output is small enough for the pipe.
    for (int i = 0; i < 100 && !end.finished; ++i) {
        end.finished = ::waitpid(pid, &end.status, WNOHANG) == pid;
        if (!end.finished) ::usleep(50'000);
    }
    if (!end.finished) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &end.status, 0);
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0)
        end.output.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    return end;
}

// SIGPIPE keeps its default action in the child, so a write into the FIFO after its reader
// left would end it.
TEST_F(PacketLogTest, FifoIsRefusedWithoutBlockingWithOrWithoutAReader) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    for (const LinkPolicy links : {LinkPolicy::Refuse, LinkPolicy::Follow}) {
        const ChildEnd end = RunInChild([&] {
            std::signal(SIGPIPE, SIG_DFL);
            const PacketLog log(path, links);
            std::string out = log.LogPacket("1,2,3,4", 0) + "\n";
            const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
            out += log.LogPacket("5,6,7,8", 0) + "\n";
            char buf[64];
            out += ::read(reader, buf, sizeof buf) > 0 ? "read bytes\n" : "read nothing\n";
            ::close(reader);  // the reader opens and leaves
            out += log.LogPacket("9,9,9,9", 0) + "\n";
            return out;
        });
        ASSERT_TRUE(end.finished) << "a log call blocked on the FIFO";
        ASSERT_TRUE(WIFEXITED(end.status)) << "ended by signal " << WTERMSIG(end.status);
        EXPECT_EQ(end.output, "Cannot write the packet log " + path +
                                  ": it is a FIFO, not a regular file\n"
                                  "Cannot write the packet log " +
                                  path +
                                  ": it is a FIFO, not a regular file\n"
                                  "read nothing\n"
                                  "Cannot write the packet log " +
                                  path + ": it is a FIFO, not a regular file\n");
    }
}

// A small tmpfs filled until one page is left: the line that does not fit is a short write
// followed by ENOSPC, and the message must say so (not whatever errno held before).
TEST(PacketLogFullDisk, MessageNamesNoSpaceAndTheLineIsCutOff) {
    char tmpl[] = "/tmp/veltora-full-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string mnt = tmpl;
    if (::mount("veltora-full", mnt.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
        ::rmdir(mnt.c_str());
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        std::string at;
        ~Unmount() {
            ::umount(at.c_str());
            ::rmdir(at.c_str());
        }
    } unmount{mnt};
    const std::string logPath = mnt + "/veltora.log";
    const PacketLog log(logPath);
    ASSERT_EQ(log.LogPacket("1,1,1,1", 0), "");

    const std::string filler = mnt + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string page(4096, 'f');
    off_t filled = 0;
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::write(fd, page.data(), page.size());
        if (n <= 0) break;
        filled += n;
    }
    ASSERT_EQ(::ftruncate(fd, filled > 4096 ? filled - 4096 : 0), 0);  // one page free
    ::close(fd);

    const std::string longPayload(3 * 4096, '7');
    const std::string msg = log.LogPacket(longPayload, 0);
    const std::string content = Slurp(logPath);
    EXPECT_NE(msg.find("No space left on device"), std::string::npos) << msg;
    EXPECT_EQ(content, PacketLog::FormatLine("1,1,1,1", 0));
}

TEST(PacketLogPath, BesideTheExecutable) {
    const std::string p = PacketLog::PathBesideExecutable();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.substr(p.rfind('/') + 1), "veltora.log");
    struct stat st {};
    EXPECT_EQ(::stat(p.substr(0, p.rfind('/')).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
}  // namespace veltora
