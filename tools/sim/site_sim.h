#pragma once
// veltora-sim --site N: N simulated readers on N pseudo-terminals, and tags that move from
// reader to reader on a seeded schedule.

namespace veltora::sim {

// Runs the site simulation for veltora-sim's command line (which has --site); returns the
// exit status: 2 for a bad option, 1 when a pseudo-terminal or link cannot be made.
int RunSite(int argc, char** argv);

}  // namespace veltora::sim
