#include "tevke/cli/cli.h"
namespace tevke::cli { int run(int, char**) { return 0; } }
