// veltora-replay: drives the receive tick, tag tick and packet log from a scenario script.

#include <clocale>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "tools/replay.h"

namespace {

constexpr const char* kUsage =
    "usage: veltora-replay [--log FILE] [SCENARIO]\n"
    "\n"
    "Runs a scenario script (standard input without SCENARIO) against the monitor's\n"
    "receive tick, tag tick and packet log, with a clock that moves only on 'wait'.\n"
    "\n"
    "Script lines: rx TEXT | buffer | tags | log on | log off | wait SECONDS | rows\n"
    "TEXT escapes: \\n \\r \\t \\\\ \\xHH. Blank lines and lines starting with # are ignored.\n"
    "\n"
    "  --log FILE   append the packet log to FILE (needed for 'log on')\n"
    "\n"
    "Exit status: 0 when the script ran to its end, 2 on a usage or script error.\n";

}  // namespace

int main(int argc, char** argv) {
    // Log lines use the user's date and time formats, as the monitor's do.
    std::setlocale(LC_ALL, "");
    std::string logPath;
    std::string scenario;
    bool haveScenario = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--log") {
            if (i + 1 >= argc || std::string(argv[i + 1]).empty()) {
                std::cerr << "veltora-replay: --log needs a file name\n" << kUsage;
                return 2;
            }
            logPath = argv[++i];
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            std::cerr << "veltora-replay: unknown option " << arg << "\n" << kUsage;
            return 2;
        } else if (haveScenario) {
            std::cerr << "veltora-replay: only one scenario may be given\n" << kUsage;
            return 2;
        } else {
            scenario = arg;
            haveScenario = true;
        }
    }

    std::string script;
    if (haveScenario && scenario != "-") {
        std::ifstream in(scenario, std::ios::binary);
        if (!in) {
            std::cerr << "veltora-replay: cannot read " << scenario << "\n";
            return 2;
        }
        script.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        script.assign(std::istreambuf_iterator<char>(std::cin), {});
    }
    return veltora::replay::Run(script, logPath, std::cout, std::cerr);
}
