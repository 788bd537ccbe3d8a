// veltora-replay: drives the receive tick, tag tick and packet log from a scenario script.

#include <getopt.h>

#include <clocale>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "tools/replay.h"

namespace {

constexpr const char* kUsage =
    "Usage: veltora-replay [--log FILE] [SCENARIO]\n"
    "\n"
    "Runs a scenario script (standard input without SCENARIO) against the monitor's\n"
    "receive tick, tag tick and packet log, with a clock that moves only on 'wait'.\n"
    "\n"
    "Script lines: rx TEXT | buffer | tags | log on | log off | wait SECONDS | rows\n"
    "TEXT escapes: \\n \\r \\t \\\\ \\xHH. Blank lines and lines starting with # are ignored.\n"
    "\n"
    "  --log FILE, --log=FILE\n"
    "               append the packet log to FILE (needed for 'log on')\n"
    "\n"
    "Exit status: 0 when the script ran to its end, 2 on a usage or script error.\n";

}  // namespace

int main(int argc, char** argv) {
    // Log lines use the user's date and time formats, as the monitor's do.
    std::setlocale(LC_ALL, "");
    std::string logPath;
    static const option kOptions[] = {
        {"log", required_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // the messages below name the option and end with the usage
    int opt;
    while ((opt = ::getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
        switch (opt) {
            case 'h':
                std::cout << kUsage;
                return 0;
            case 'l':
                if (*optarg == '\0') {
                    std::cerr << "veltora-replay: --log needs a file name\n" << kUsage;
                    return 2;
                }
                logPath = optarg;
                break;
            case ':':
                std::cerr << "veltora-replay: " << argv[optind - 1] << " needs a file name\n"
                          << kUsage;
                return 2;
            default:
                std::cerr << "veltora-replay: unknown option " << argv[optind - 1] << "\n"
                          << kUsage;
                return 2;
        }
    }
    if (argc - optind > 1) {
        std::cerr << "veltora-replay: only one scenario may be given\n" << kUsage;
        return 2;
    }
    const std::string scenario = optind < argc ? argv[optind] : "-";

    std::FILE* in = stdin;
    if (scenario != "-") {
        in = std::fopen(scenario.c_str(), "rb");
        if (in == nullptr) {
            std::cerr << "veltora-replay: cannot read " << scenario << "\n";
            return 2;
        }
    }
    const std::optional<std::string> read = veltora::replay::ReadScript(in);
    if (in != stdin) std::fclose(in);
    if (!read) {
        std::cerr << "veltora-replay: cannot read " << (in != stdin ? scenario : "standard input")
                  << "\n";
        return 2;
    }
    const std::string& script = *read;
    return veltora::replay::Run(script, logPath, std::cout, std::cerr);
}
