/*
 * Pins down where the packet log goes and what is done to make that place usable. The table tests
 * feed DefaultLogPlace a made-up system, so the choice between the service's state folder, the
 * program's folder and the user's state folder is checked without touching the disk. The fixture
 * tests then work in a temporary folder: a LogPlace is chosen or built by hand, PrepareLogPlace
 * makes its folder or returns the failure text, and PacketLog writes with the place's path and
 * link policy. The last test swaps in the real writability check and needs the right to mount.
 */
#include "log/log_place.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "log/packet_log.h"

namespace veltora {
namespace {

namespace fs = std::filesystem;

// A system with the given program folder, a writability answer and an environment.
LogPlaceSystem System(std::string programFolder, bool writable,
                      std::map<std::string, std::string> env) {
    LogPlaceSystem system;
    system.programFolder = std::move(programFolder);
    // The folder asked about is ignored: one answer holds for whichever path the code under test
    // tries.
    system.canWrite = [writable](const std::string&) { return writable; };
    // The lookup hands out pointers into these strings, so the map is shared: copies of the
    // function use the same map, and a returned pointer stays valid while one of them lives.
    auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(env));
    system.getEnv = [shared](const char* name) -> const char* {
        const auto it = shared->find(name);
        // Like getenv, an unset name gives null while a name set to nothing gives "". The rows
        // with an empty XDG_STATE_HOME or VELTORA_INSTANCE rely on that difference.
        return it == shared->end() ? nullptr : it->second.c_str();
    };
    // A fixed folder, not the test's real one, so the result for a relative file name can be
    // written out in full.
    system.currentFolder = "/work/here";
    return system;
}

// One row: the system as DefaultLogPlace sees it, then the place it must choose.
struct PlaceCase {
    const char* name;
    const char* programFolder;
    bool writable;
    std::map<std::string, std::string> env;
    const char* path;    // expected; empty: no place
    // Empty when there is nothing to make: the log goes beside the program, into the folder
    // systemd provides, or nowhere.
    const char* folder;  // expected folder to make
};

class DefaultLogPlaceTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(DefaultLogPlaceTest, ChoosesBesideTheProgramOrTheStateFolder) {
    const PlaceCase& c = GetParam();
    const LogPlace place = DefaultLogPlace(System(c.programFolder, c.writable, c.env));
    EXPECT_EQ(place.path, c.path);
    EXPECT_EQ(place.folder, c.folder);
    // Exactly one of path and failure is filled: a place comes without a failure text, and no
    // place comes with one.
    EXPECT_EQ(place.failure.empty(), !place.path.empty()) << place.failure;
}

const std::map<std::string, std::string> kHome{{"HOME", "/home/ann"}};

// The rows fix the order of choice: an absolute STATE_DIRECTORY first, then a writable program
// folder outside /usr, then XDG_STATE_HOME, then HOME. /usr is matched as a whole path component,
// so /usrdata/bin is still used. A trailing slash is not doubled: "/var/ann/" gives
// /var/ann/veltora. Slashes in an instance name become underscores, so "../etc/x" ends as
// veltora-.._etc_x.log and cannot leave the folder.
INSTANTIATE_TEST_SUITE_P(
    Places, DefaultLogPlaceTest,
    ::testing::Values(
        PlaceCase{"own_writable_folder", "/home/ann/veltora", true, kHome,
                  "/home/ann/veltora/veltora.log", ""},
        PlaceCase{"opt_writable", "/opt/veltora/bin", true, kHome, "/opt/veltora/bin/veltora.log",
                  ""},
        PlaceCase{"usr_bin_even_for_root", "/usr/bin", true, kHome,
                  "/home/ann/.local/state/veltora/veltora.log", "/home/ann/.local/state/veltora"},
        PlaceCase{"usr_local", "/usr/local/bin", true, kHome,
                  "/home/ann/.local/state/veltora/veltora.log", "/home/ann/.local/state/veltora"},
        PlaceCase{"usr_itself", "/usr", true, kHome, "/home/ann/.local/state/veltora/veltora.log",
                  "/home/ann/.local/state/veltora"},
        PlaceCase{"only_named_like_usr", "/usrdata/bin", true, kHome, "/usrdata/bin/veltora.log",
                  ""},
        PlaceCase{"folder_not_writable", "/srv/tools", false, kHome,
                  "/home/ann/.local/state/veltora/veltora.log", "/home/ann/.local/state/veltora"},
        PlaceCase{"program_folder_unknown", "", true, kHome,
                  "/home/ann/.local/state/veltora/veltora.log", "/home/ann/.local/state/veltora"},
        PlaceCase{"xdg_state_home",
                  "/usr/bin",
                  true,
                  {{"HOME", "/home/ann"}, {"XDG_STATE_HOME", "/var/ann/"}},
                  "/var/ann/veltora/veltora.log",
                  "/var/ann/veltora"},
        PlaceCase{"relative_xdg_state_home_ignored",
                  "/usr/bin",
                  true,
                  {{"HOME", "/home/ann"}, {"XDG_STATE_HOME", "state"}},
                  "/home/ann/.local/state/veltora/veltora.log",
                  "/home/ann/.local/state/veltora"},
        PlaceCase{"empty_xdg_state_home_ignored",
                  "/usr/bin",
                  true,
                  {{"HOME", "/home/ann"}, {"XDG_STATE_HOME", ""}},
                  "/home/ann/.local/state/veltora/veltora.log",
                  "/home/ann/.local/state/veltora"},
        // A service with StateDirectory=: one log per instance, the folder systemd's.
        PlaceCase{"service",
                  "/usr/bin",
                  false,
                  {{"HOME", "/"},
                   {"STATE_DIRECTORY", "/var/lib/veltora"},
                   {"VELTORA_INSTANCE", "ttyUSB0"}},
                  "/var/lib/veltora/veltora-ttyUSB0.log",
                  ""},
        PlaceCase{"service_wins_over_own_folder",
                  "/opt/veltora/bin",
                  true,
                  {{"STATE_DIRECTORY", "/var/lib/veltora"}, {"VELTORA_INSTANCE", "ttyACM1"}},
                  "/var/lib/veltora/veltora-ttyACM1.log",
                  ""},
        PlaceCase{"service_first_of_several_folders",
                  "/usr/bin",
                  false,
                  {{"STATE_DIRECTORY", "/var/lib/veltora:/var/lib/other"},
                   {"VELTORA_INSTANCE", "ttyUSB0"}},
                  "/var/lib/veltora/veltora-ttyUSB0.log",
                  ""},
        PlaceCase{"service_escaped_by_id_instance",
                  "/usr/bin",
                  false,
                  {{"STATE_DIRECTORY", "/var/lib/veltora"},
                   {"VELTORA_INSTANCE", "serial-by\\x2did-usb-FTDI_A1-if00"}},
                  "/var/lib/veltora/veltora-serial-by\\x2did-usb-FTDI_A1-if00.log",
                  ""},
        PlaceCase{"service_instance_stays_in_the_folder",
                  "/usr/bin",
                  false,
                  {{"STATE_DIRECTORY", "/var/lib/veltora"}, {"VELTORA_INSTANCE", "../etc/x"}},
                  "/var/lib/veltora/veltora-.._etc_x.log",
                  ""},
        PlaceCase{"service_without_instance",
                  "/usr/bin",
                  false,
                  {{"STATE_DIRECTORY", "/var/lib/veltora"}, {"VELTORA_INSTANCE", ""}},
                  "/var/lib/veltora/veltora.log",
                  ""},
        PlaceCase{"relative_state_directory_ignored",
                  "/usr/bin",
                  true,
                  {{"HOME", "/home/ann"}, {"STATE_DIRECTORY", "veltora"}},
                  "/home/ann/.local/state/veltora/veltora.log",
                  "/home/ann/.local/state/veltora"},
        PlaceCase{"no_home_at_all", "/usr/bin", true, {}, "", ""},
        PlaceCase{"relative_home", "/usr/bin", true, {{"HOME", "ann"}}, "", ""}),
    [](const ::testing::TestParamInfo<PlaceCase>& param) { return std::string(param.param.name); });

// Gives each test its own new folder and removes it with all its contents afterwards.
class LogPlaceFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array, not a pointer to a literal, because mkdtemp writes the final name over the
        // X's.
        char tmpl[] = "/tmp/veltora-place-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // With an error code remove_all reports a failed removal here instead of throwing out of
        // the teardown.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::string dir;
};

TEST_F(LogPlaceFilesTest, StateFolderIsMadeWithModeSevenHundred) {
    const mode_t old = ::umask(0);  // nothing masked: the mode must come from the code
    LogPlace place;
    place.folder = dir + "/state/veltora";
    place.path = place.folder + "/veltora.log";
    const std::string failure = PrepareLogPlace(place);
    ::umask(old);
    // Checked after the umask is put back: a failed ASSERT returns at once, and the umask belongs
    // to the whole process, so later tests would inherit 0.
    ASSERT_EQ(failure, "");
    // Neither level existed before, so the parent made on the way must be as private as the folder
    // itself.
    for (const std::string& made : {dir + "/state", place.folder}) {
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray one of
        // those fails too.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
    }
    // Once made, preparing again changes nothing and succeeds.
    ASSERT_EQ(::chmod(place.folder.c_str(), 0750), 0);
    // 0750 differs from the 0700 a new folder gets, so setting the mode again on an existing
    // folder would show below.
    EXPECT_EQ(PrepareLogPlace(place), "");
    struct stat info {};
    ASSERT_EQ(::stat(place.folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
}

TEST_F(LogPlaceFilesTest, FailuresNameTheFolderOrTheReason) {
    // A file where a folder should be.
    const std::string file = dir + "/plain";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // The fields are path, folder and failure. The folder lies below a plain file, so making it
    // must fail.
    LogPlace blocked{file + "/veltora/veltora.log", file + "/veltora", ""};
    const std::string failure = PrepareLogPlace(blocked);
    EXPECT_NE(failure.find(file + "/veltora"), std::string::npos) << failure;
    EXPECT_NE(failure.find("Not a directory"), std::string::npos) << failure;

    // No place at all: its own failure.
    const LogPlace none = DefaultLogPlace(System("/usr/bin", true, {}));
    // A place that was never found passes its own text through unchanged, so a caller can rely on
    // PrepareLogPlace alone for the message.
    EXPECT_EQ(PrepareLogPlace(none), none.failure);
    EXPECT_NE(none.failure.find("HOME"), std::string::npos);

    // Beside the program there is nothing to make.
    EXPECT_EQ(PrepareLogPlace(LogPlace{dir + "/veltora.log", "", ""}), "");
}

TEST_F(LogPlaceFilesTest, TwoServiceInstancesLogApartInTheStateFolder) {
    const std::string state = dir + "/lib/veltora";
    fs::create_directories(state);
    // Both instances share one state folder and differ in name alone, so the file name is what
    // keeps them apart.
    const auto instance = [&state](const char* name) {
        return DefaultLogPlace(
            System("/usr/bin", false, {{"STATE_DIRECTORY", state}, {"VELTORA_INSTANCE", name}}));
    };
    const LogPlace usb = instance("ttyUSB0");
    const LogPlace acm = instance("ttyACM0");
    ASSERT_EQ(PrepareLogPlace(usb), "");
    ASSERT_EQ(PrepareLogPlace(acm), "");
    EXPECT_EQ(PacketLog(usb.path, usb.links).LogPacket("1,1,1,0", 0), "");
    EXPECT_EQ(PacketLog(acm.path, acm.links).LogPacket("2,1,1,0", 0), "");
    // A second line for the first instance after the other has written: it must be appended to its
    // own file.
    EXPECT_EQ(PacketLog(usb.path, usb.links).LogPacket("1,2,1,0", 0), "");
    const auto lines = [](const std::string& path) {
        std::string text;
        // A file that cannot be opened reads as empty text, which the checks for expected lines
        // below then report.
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            char buffer[256];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
            std::fclose(f);
        }
        return text;
    };
    const std::string usbText = lines(state + "/veltora-ttyUSB0.log");
    const std::string acmText = lines(state + "/veltora-ttyACM0.log");
    // The tab before and the CR LF after pin the whole payload. The date and time in front are
    // left out, as they depend on time zone and locale.
    EXPECT_NE(usbText.find("\t1,1,1,0\r\n"), std::string::npos) << usbText;
    EXPECT_NE(usbText.find("\t1,2,1,0\r\n"), std::string::npos) << usbText;
    EXPECT_EQ(usbText.find("2,1,1,0"), std::string::npos) << usbText;
    // The tab matters: "1," alone also occurs inside this instance's own payload 2,1,1,0.
    EXPECT_EQ(acmText.find("\t1,"), std::string::npos) << acmText;
    EXPECT_NE(acmText.find("\t2,1,1,0\r\n"), std::string::npos) << acmText;
    // systemd's folder is left as systemd made it, group-readable.
    ASSERT_EQ(::chmod(state.c_str(), 0750), 0);
    // A service's place has an empty folder field, so preparing it has no folder to make and no
    // mode to set.
    EXPECT_EQ(PrepareLogPlace(usb), "");
    struct stat info {};
    ASSERT_EQ(::stat(state.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
}

TEST_F(LogPlaceFilesTest, NoWritablePlaceIsSaidBeforeTheFirstReport) {
    // A state folder that is not there (a service started without its StateDirectory=).
    const std::string gone = dir + "/no-such-state";
    // The place is chosen although its folder is missing. The folder is not made either, so the
    // failure first appears in PrepareLogPlace.
    const LogPlace service = DefaultLogPlace(
        System("/usr/bin", false, {{"STATE_DIRECTORY", gone}, {"VELTORA_INSTANCE", "ttyUSB0"}}));
    const std::string failure = PrepareLogPlace(service);
    EXPECT_NE(failure.find("Cannot log to " + gone + "/veltora-ttyUSB0.log"), std::string::npos)
        << failure;
    EXPECT_NE(failure.find("cannot be written (No such file or directory)"), std::string::npos)
        << failure;
    // A file named in a folder that cannot be written is said the same way.
    EXPECT_NE(PrepareLogPlace(LogPlace{gone + "/mine.log", "", ""}).find("cannot be written"),
              std::string::npos);
}

TEST_F(LogPlaceFilesTest, NamedFileIsAnyRegularFileOrLinkToOne) {
    const LogPlaceSystem system = System("/opt/x", true, kHome);
    const std::string regular = dir + "/mine.log";
    // Left empty, so a size above zero later proves that the line arrived through the link.
    std::FILE* f = std::fopen(regular.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const std::string link = dir + "/link.log";
    ASSERT_EQ(::symlink(regular.c_str(), link.c_str()), 0);

    EXPECT_EQ(NamedLogPlace(regular, system).path, regular);
    EXPECT_EQ(NamedLogPlace(link, system).path, link);  // named by the user: followed
    // The file need not exist yet: a name with nothing behind it is accepted as given.
    EXPECT_EQ(NamedLogPlace(dir + "/new.log", system).path, dir + "/new.log");
    const LogPlace relative = NamedLogPlace("logs/a.log", system);
    EXPECT_EQ(relative.path, "/work/here/logs/a.log");
    EXPECT_EQ(relative.folder, "");  // the user's own file: no folder is made for it

    // The log made for a named link writes the file it points at; the usual place, were a
    // link planted there, refuses it.
    const LogPlace named = NamedLogPlace(link, system);
    // The policy travels in the place and must be handed to PacketLog with the path, as it decides
    // whether a link is opened.
    EXPECT_EQ(named.links, LinkPolicy::Follow);
    EXPECT_EQ(PacketLog(named.path, named.links).LogPacket("1,2,3,0", 0), "");
    struct stat info {};
    ASSERT_EQ(::stat(regular.c_str(), &info), 0);
    EXPECT_GT(info.st_size, 0);
    // The temporary folder plays the program's folder here, so the usual place falls where the
    // test can plant a link.
    const LogPlace usual = DefaultLogPlace(System(dir, true, kHome));
    ASSERT_EQ(usual.path, dir + "/veltora.log");
    EXPECT_EQ(usual.links, LinkPolicy::Refuse);
    ASSERT_EQ(::symlink(regular.c_str(), usual.path.c_str()), 0);
    EXPECT_NE(PacketLog(usual.path, usual.links).LogPacket("1,2,3,0", 0), "");
    ASSERT_EQ(::stat(regular.c_str(), &info), 0);
    const auto sizeAfterOne = info.st_size;
    // The size of exactly one formatted line: the write through the named link counted, and the
    // refused one added nothing.
    EXPECT_EQ(PacketLog::FormatLine("1,2,3,0", 0).size(), static_cast<std::size_t>(sizeAfterOne));

    // Both exist but are not regular files: a folder and a device.
    for (const std::string& bad : {dir, std::string("/dev/null")}) {
        const LogPlace place = NamedLogPlace(bad, system);
        EXPECT_EQ(place.path, "") << bad;
        EXPECT_NE(place.failure.find("not a regular file"), std::string::npos) << place.failure;
    }
}

// The real check, on a folder the system refuses writes to even for root.
TEST_F(LogPlaceFilesTest, ReadOnlyProgramFolderLogsToTheStateFolder) {
    const std::string program = dir + "/bin";
    ASSERT_EQ(::mkdir(program.c_str(), 0755), 0);
    // Keeps the real writability check and replaces only the program folder and the environment.
    LogPlaceSystem system = RealLogPlaceSystem();
    system.programFolder = program;
    auto home = std::make_shared<std::string>(dir + "/home");
    system.getEnv = [home](const char* name) -> const char* {
        // Every other name reads as unset, so a STATE_DIRECTORY or XDG_STATE_HOME in the test's
        // own environment cannot steer the choice.
        return std::string(name) == "HOME" ? home->c_str() : nullptr;
    };
    // The same folder while still writable, so the different answer below can come only from the
    // read-only mount.
    EXPECT_EQ(DefaultLogPlace(system).path, program + "/veltora.log");

    // Binding the folder onto itself makes it a mount of its own, which can turn read-only without
    // touching the rest of /tmp.
    if (::mount(program.c_str(), program.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot bind-mount here (not root?)";
    }
    // A second call is needed because Linux ignores MS_RDONLY when a bind mount is first made. The
    // result is kept rather than asserted here, since an early return would leave the mount in
    // place and the teardown could not remove the folder.
    const bool readOnly =
        ::mount(nullptr, program.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    const LogPlace place = DefaultLogPlace(system);
    ::umount(program.c_str());
    ASSERT_TRUE(readOnly);
    // The home folder was never created: choosing a place names the state folder without needing
    // it to exist.
    EXPECT_EQ(place.path, dir + "/home/.local/state/veltora/veltora.log");
    EXPECT_EQ(place.folder, dir + "/home/.local/state/veltora");
}

}  // namespace
}  // namespace veltora
