// --help and --version of the window programs, answered before Qt starts:
// a QApplication aborts when there is no display, and these two must work
// anywhere (a package check, a terminal over SSH).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "q4m/version.h"

namespace q4m::app::qt {

// The exit status when argv asks for help or the version, after printing it;
// nothing otherwise (the window starts).
inline std::optional<int> answerInfoOption(int argc, char** argv, const char* program,
                                           std::string_view summary) {
    if (argc != 2) return std::nullopt;
    const std::string_view arg = argv[1];
    if (arg == "--version") {
        std::puts(q4m::versionLine(program).c_str());
        return 0;
    }
    if (arg != "--help" && arg != "-h") return std::nullopt;
    std::printf(
        "Usage: %s [--help | --version]\n\n%.*s\n\n"
        "  --help     show this text and exit\n"
        "  --version  show the program's name, version and build type and exit\n\n"
        "Qt's own options (for example -platform offscreen) are passed to Qt.\n",
        program, static_cast<int>(summary.size()), summary.data());
    return 0;
}

}  // namespace q4m::app::qt
