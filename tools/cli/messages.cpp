#include "tools/cli/messages.h"

#include <cstdio>

namespace q4m::cli {

void printError(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", ProgramName, text.c_str());
}

std::string noDeviceText(const std::string& noMidi) {
    return "no device found" + (noMidi.empty() ? "" : ": " + noMidi) + "; see --list";
}

}  // namespace q4m::cli
