#pragma once

#include <functional>

// What the harness needs of the system's console, in one file per kind of system (console_posix.cpp,
// console_windows.cpp).

// Standard input, output and error carry bytes as they are: Windows' C library would otherwise write "\r\n" for
// every "\n" and drop the "\r" of lines it reads, and the harness's lines and verdicts must be the same bytes on
// every system.
void prepareStandardStreams();

// A request to stop from outside (Ctrl-C, a polite kill), delivered once on the event loop, so that the harness
// closes its endpoint and ends with status 0. SIGINT and SIGTERM on Linux and macOS, the console's Ctrl-C,
// Ctrl-Break and close events on Windows. Call once, after the application object exists; false when it cannot be set
// up.
bool onStopRequest(std::function<void()> stop);
