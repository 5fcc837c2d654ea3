// The desktop program `tevke_app`: the server in this process, shown in its own window.
#include "desktop/launcher.h"

#if defined(_WIN32)
#include <windows.h>

// A windowed program on Windows: no console, so the output goes to the log.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { tevke::desktop::launcher_main(); }
#else
int main() { tevke::desktop::launcher_main(); }
#endif
