#pragma once
// The site face without a window (veltora-headless --site URL): a line for every move on
// standard output, the broker's comings and goings and the first bad payload of each kind on
// standard error, and a summary line at the status pace; with --http the page too.

#include "app/command_line.h"

namespace veltora {

// Runs until SIGTERM or SIGINT (status 0); 1 when the signals cannot be set up, 2 when
// --http cannot listen.
int RunSiteHeadless(const CommandLine& line, int argc, char* argv[]);

}  // namespace veltora
