// veltora-replay's command line, run as a user runs it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/test_support.h"

namespace {

using veltora::testing::Slurp;

namespace fs = std::filesystem;

struct CliCase {
    // Becomes part of the gtest name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* args;  // after the program; LOG and SCN stand for the log and the scenario
    int status;
    bool logged;  // the scenario's one report reached LOG
};

class ReplayCommandLine : public ::testing::TestWithParam<CliCase> {};

// Fills the case's paths into its arguments, runs the built program through the shell, and judges
// it by exit status, captured output and log file.
TEST_P(ReplayCommandLine, OptionsAsUsersWriteThem) {
    const CliCase& c = GetParam();
    const fs::path dir = fs::temp_directory_path() / ("veltora-cli-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path scenario = dir / "s.scn";
    const fs::path log = dir / "out.log";
    // The doubled backslashes put the escapes \n and \r into the scenario as text, for the program
    // to decode; the plain \n ends the script line.
    std::ofstream(scenario) << "log on\nrx RX: 1,2,3,4\\n\\r\nbuffer\n";
    std::string args = c.args;
    for (const auto& [key, value] : {std::pair{"LOG", log.string()}, {"SCN", scenario.string()}}) {
        // The search starts again from the front after each replacement, so a value that contained
        // its own key would loop forever. Matching is case-sensitive, which leaves the option
        // --log alone while LOG is replaced.
        for (auto at = args.find(key); at != std::string::npos; at = args.find(key)) {
            args.replace(at, 3, value);
        }
    }
    const std::string command = std::string(VELTORA_REPLAY_BIN) + " " + args + " >" +
                                (dir / "out").string() + " 2>" + (dir / "err").string();
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not an exit code, and WEXITSTATUS has a meaning only when
    // WIFEXITED holds.
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status) << Slurp(dir / "err");
    // The help case exits 0 without logging, so it takes neither branch and only its status is
    // checked.
    if (c.logged) {
        // rfind with position 0 can match only at the start, which makes this a "starts with"
        // test.
        EXPECT_EQ(Slurp(dir / "out").rfind("data Packets: ", 0), 0u);
        EXPECT_NE(Slurp(log).find("\t1,2,3,4\r\n"), std::string::npos);
    } else if (c.status == 2) {
        EXPECT_EQ(Slurp(dir / "out"), "");  // nothing ran
        EXPECT_NE(Slurp(dir / "err").find("Usage: veltora-replay"), std::string::npos);
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayCommandLine,
                         ::testing::Values(CliCase{"log_separate", "--log LOG SCN", 0, true},
                                           CliCase{"log_equals", "--log=LOG SCN", 0, true},
                                           CliCase{"scenario_first", "SCN --log LOG", 0, true},
                                           CliCase{"from_standard_input", "--log LOG <SCN", 0,
                                                   true},
                                           CliCase{"help", "--help", 0, false},
                                           CliCase{"log_without_file", "SCN --log", 2, false},
                                           CliCase{"log_empty", "--log= SCN", 2, false},
                                           CliCase{"unknown_option", "--bogus SCN", 2, false},
                                           CliCase{"two_scenarios", "--log LOG SCN SCN", 2, false}),
                         [](const auto& cliCase) { return std::string(cliCase.param.name); });

// A script error names the scenario as it was given ("-" for standard input) and its line,
// however the scenario arrives; what ran before it stays printed.
struct SourceCase {
    const char* name;
    const char* command;  // BIN, SCN, FIFO and DIR stand for the program and the paths
    // Compared with the whole of standard output, so an empty string means that nothing was
    // printed.
    const char* printed;
    // The whole of standard error, with SCN and DIR still to be replaced by the real paths.
    const char* error;
};

class ReplayScenarioSources : public ::testing::TestWithParam<SourceCase> {};

// Feeds the same scenario by file, standard input, pipe and named pipe, and expects exit status 2
// with exact text on both output streams.
TEST_P(ReplayScenarioSources, ErrorsNameTheScenarioAndTheLine) {
    const SourceCase& c = GetParam();
    const fs::path dir = fs::temp_directory_path() / ("veltora-src-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path scenario = dir / "s.scn";
    std::ofstream(scenario) << "rx RX: 1,2,3,4\\n\\r\nbuffer\nwait 20000000\nwait 20000000\n";
    // mkfifo fails if the name already exists, so the folder has to be removed at the end for the
    // next case in the same process.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::string command = c.command;
    // Keys are replaced in this order, and a later key is also looked for inside the values
    // already put in.
    for (const auto& [key, value] : {std::pair{"BIN", std::string(VELTORA_REPLAY_BIN)},
                                     {"SCN", scenario.string()},
                                     {"FIFO", (dir / "fifo").string()},
                                     {"DIR", dir.string()}}) {
        for (auto at = command.find(key); at != std::string::npos; at = command.find(key)) {
            // The keys differ in length (FIFO has four letters), so the length is taken from the
            // key.
            command.replace(at, std::string_view(key).size(), value);
        }
    }
    // Appended at the end, the redirections apply to the last command, which is the replay program
    // in each case. The shell's exit status is that command's too, so a `cat` in front of it
    // affects neither.
    command += " >" + (dir / "out").string() + " 2>" + (dir / "err").string();
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 2);
    EXPECT_EQ(Slurp(dir / "out"), c.printed);
    std::string error = c.error;
    for (auto at = error.find("SCN"); at != std::string::npos; at = error.find("SCN")) {
        error.replace(at, 3, scenario.string());
    }
    for (auto at = error.find("DIR"); at != std::string::npos; at = error.find("DIR")) {
        error.replace(at, 3, dir.string());
    }
    EXPECT_EQ(Slurp(dir / "err"), error);
    fs::remove_all(dir);
}

// The doubled backslashes are expected literally, since the status text is printed escaped on one
// line; only the last \n is a real line end.
constexpr const char* kOneReport = "data Packets: 1\\r\\nData: 0\\r\\nErrors: 0\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayScenarioSources,
    ::testing::Values(
        SourceCase{"file", "BIN SCN", kOneReport,
                   "veltora-replay: SCN: line 4: the waits add up to more than a year "
                   "(31536000 s)\n"},
        SourceCase{"standard_input", "BIN <SCN", kOneReport,
                   "veltora-replay: -: line 4: the waits add up to more than a year "
                   "(31536000 s)\n"},
        SourceCase{"pipe", "cat SCN | BIN -", kOneReport,
                   "veltora-replay: -: line 4: the waits add up to more than a year "
                   "(31536000 s)\n"},
        SourceCase{"named_pipe", "cat SCN >FIFO & BIN FIFO", kOneReport,
                   "veltora-replay: DIR/fifo: line 4: the waits add up to more than a year "
                   "(31536000 s)\n"},
        // The first pass reads a pipe's copy: nothing runs.
        SourceCase{"log_on_in_a_pipe", "(cat SCN; echo 'log on') | BIN", "",
                   "veltora-replay: -: line 5: 'log on' needs --log FILE\n"},
        SourceCase{"directory", "BIN DIR", "",
                   "veltora-replay: DIR is a directory, not a scenario\n"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
