// veltora-history: see history_cli.h.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "tools/history/history_cli.h"

// Packs the clock, terminal state and environment into a HistoryCliSystem and hands the arguments
// to RunHistoryCli, whose status becomes the exit code.
int main(int argc, char** argv) {
    veltora::HistoryCliSystem system;
    system.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    system.outIsTerminal = ::isatty(STDOUT_FILENO) == 1;
    system.getEnv = [](const char* name) -> const char* { return std::getenv(name); };
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int status = veltora::RunHistoryCli(args, std::cout, std::cerr, system);
    std::cout.flush();
    // A failed write, as on a full disk, replaces the status with 2, even when an answer was
    // found.
    return std::cout ? status : veltora::kHistoryUsage;
}
