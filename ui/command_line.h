// The program's command line: --help, --version, --list-devices and --device NAME, read
// before anything needs a display.
#pragma once

#include <optional>

// Parses the command line. Returns the exit code when the program ends here (help,
// version, the device list, a bad option, an unknown device), or nothing when the window
// is to open; --device's number is then in OutputDevice. --help, --version and bad
// options end the process inside, as Qt's parser does.
std::optional<int> HandleCommandLine(int argc, char* argv[]);
