// The command-line entry of `tevke`: options, checks, port search, banner, browser
// start, serving until interrupted, shutdown.
#pragma once

namespace tevke::cli {

// Runs the program; returns the exit status (0 after an interrupt, 1 for the refusals,
// 2 for a malformed command line).
int run(int argc, char** argv);

}  // namespace tevke::cli
