// The command-line server `tevke`.
#include "tevke/cli/cli.h"

int main(int argc, char** argv) { return tevke::cli::run(argc, argv); }
