// veltora-replay: drives the receive tick, tag tick and packet log from a scenario script.

#include <getopt.h>

#include <clocale>
#include <iostream>
#include <optional>
#include <string>

#include "tools/replay.h"

namespace {

// Goes to standard output for --help and to standard error after a usage error. The exit statuses
// it promises come partly from main and partly from Run, so a change to either has to be made here
// too.
constexpr const char* kUsage =
    "Usage: veltora-replay [--log FILE] [--history FILE] [SCENARIO]\n"
    "\n"
    "Runs a scenario script (standard input without SCENARIO) against the monitor's\n"
    "receive tick, tag tick and packet log, with a clock that moves only on 'wait'.\n"
    "\n"
    "SCENARIO may be a file or a pipe (standard input, a named pipe, <(zcat ...)), not a\n"
    "directory; a pipe is first copied to a temporary file in $TMPDIR (else /tmp). It is\n"
    "read a block at a time, so memory does not grow with its length.\n"
    "\n"
    "Script lines: rx TEXT | buffer | tags | log on | log off | wait SECONDS | rows\n"
    "TEXT escapes: \\n \\r \\t \\\\ \\xHH. Blank lines and lines starting with # are ignored.\n"
    "SECONDS: a non-negative decimal with at most three decimals (3, 0.25), at most\n"
    "31536000 (a year); a script whose waits add up to more than a year is in error at the\n"
    "wait that passes it.\n"
    "\n"
    "  --log FILE, --log=FILE\n"
    "               append the packet log to FILE (needed for 'log on')\n"
    "  --history FILE, --history=FILE\n"
    "               also keep the presence history of the run (visits and per-minute\n"
    "               strengths, as the monitor keeps them) in FILE, on the replay clock,\n"
    "               as reader 'replay'; a capture's '# lost' and '# back' lines are the\n"
    "               reader going and coming back. Nothing more is printed.\n"
    "\n"
    "Errors name the scenario (- for standard input) and the line: 'FILE: line N: why'.\n"
    "Exit status: 0 when the script ran to its end, 2 on a usage or script error, 1 when the\n"
    "script ran but the history could not be written.\n";

}  // namespace

// Settles the options, opens the scenario and hands both to Run, whose result becomes the exit
// status. A problem found before Run starts gives 2, the same status as a script error.
int main(int argc, char** argv) {
    // Log lines use the user's date and time formats, as the monitor's do.
    std::setlocale(LC_ALL, "");
    // Empty means the option was not given: Run then keeps no packet log, or no history.
    std::string logPath;
    std::string historyPath;
    // The letters 'l' and 'H' are only return values for the switch below; the short option string
    // lists just h, so -l and -H are not accepted. The all-zero entry ends the table.
    static const option kOptions[] = {
        {"log", required_argument, nullptr, 'l'},
        {"history", required_argument, nullptr, 'H'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // the messages below name the option and end with the usage
    int opt;
    // The leading ':' makes getopt_long return ':' for an option without its argument, which keeps
    // that case apart from the '?' of an unknown option.
    while ((opt = ::getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
        switch (opt) {
            case 'h':
                std::cout << kUsage;
                return 0;
            case 'l':
                // "--log=" passes getopt with an empty argument. Run would take that as no log at
                // all, so it is refused here.
                if (*optarg == '\0') {
                    std::cerr << "veltora-replay: --log needs a file name\n" << kUsage;
                    return 2;
                }
                // When the option is repeated, the last file name wins.
                logPath = optarg;
                break;
            case 'H':
                if (*optarg == '\0') {
                    std::cerr << "veltora-replay: --history needs a file name\n" << kUsage;
                    return 2;
                }
                historyPath = optarg;
                break;
            // With "--log" as the last argument, optind has already moved past it, so argv[optind
            // - 1] is the option to name.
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
    // After the loop optind is the index of the first argument that is no option, so the
    // difference counts the scenarios given: 0 or 1 will do.
    if (argc - optind > 1) {
        std::cerr << "veltora-replay: only one scenario may be given\n" << kUsage;
        return 2;
    }
    const std::string scenario = optind < argc ? argv[optind] : "-";

    // Read twice when there is no --log (a first pass looks for 'log on'), and a tick's
    // bytes may be read again: a pipe is copied to a temporary file first.
    std::string error;
    const std::optional<veltora::scenario::ScenarioSource> source =
        veltora::scenario::ScenarioSource::Open(scenario, true, error);
    // An empty optional means the scenario could not be opened, and `error` then holds the reason.
    if (!source) {
        std::cerr << "veltora-replay: " << error << "\n";
        return 2;
    }
    return veltora::replay::Run(*source, logPath, historyPath, std::cout, std::cerr);
}
