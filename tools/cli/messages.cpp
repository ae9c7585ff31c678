/*
 * Shared error output: printError leads each stderr line with ProgramName, and noDeviceText builds
 * the no-device message that writeNoDevice wraps in a JSON summary.
 */
#include "tools/cli/messages.h"

#include <cstdio>

#include "tools/cli/cli_options.h"
#include "tools/cli/json_view.h"

namespace q4m::cli {

void printError(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", ProgramName, text.c_str());
}

std::string noDeviceText(const std::string& noMidi) {
    // A reason x gives "no device found: x; see --list"; an empty reason drops the colon part.
    return "no device found" + (noMidi.empty() ? "" : ": " + noMidi) + "; see --list";
}

void writeNoDevice(const std::string& noMidi) {
    JsonLines(stdout).write({{"event", "summary"},
                             {"devices", 0},
                             {"completed", 0},
                             {"exit", ExitNoPort},
                             {"text", noDeviceText(noMidi)}});
}

}  // namespace q4m::cli
