// veltora-replay's command line, run as a user runs it.

#include <gtest/gtest.h>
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
    const char* name;
    const char* args;  // after the program; LOG and SCN stand for the log and the scenario
    int status;
    bool logged;  // the scenario's one report reached LOG
};

class ReplayCommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(ReplayCommandLine, OptionsAsUsersWriteThem) {
    const CliCase& c = GetParam();
    const fs::path dir = fs::temp_directory_path() / ("veltora-cli-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path scenario = dir / "s.scn";
    const fs::path log = dir / "out.log";
    std::ofstream(scenario) << "log on\nrx RX: 1,2,3,4\\n\\r\nbuffer\n";
    std::string args = c.args;
    for (const auto& [key, value] : {std::pair{"LOG", log.string()}, {"SCN", scenario.string()}}) {
        for (auto at = args.find(key); at != std::string::npos; at = args.find(key)) {
            args.replace(at, 3, value);
        }
    }
    const std::string command = std::string(VELTORA_REPLAY_BIN) + " " + args + " >" +
                                (dir / "out").string() + " 2>" + (dir / "err").string();
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status) << Slurp(dir / "err");
    if (c.logged) {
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

}  // namespace
