// What the window programs do before their window: --help and --version
// answered and the command line checked before Qt starts (they must work
// anywhere: a package check, a terminal over SSH), and a missing display
// told in one line instead of Qt's abort.
#pragma once

#include <QtGlobal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q4m::app::qt {

// Exit statuses of the window programs besides 0.
inline constexpr int ExitBadUsage = 2;  // as the terminal tool's
inline constexpr int ExitNoDisplay = 4;

struct WindowProgram {
    const char* name;           // "q4m-updater"
    std::string_view summary;   // one sentence for --help
    std::string_view terminal;  // the terminal tool's command that does the same
};

// The exit status when the command line asks for help or the version (after
// printing it), or is not understood (after one line on stderr); nothing when
// the window should start. Qt's own options pass.
std::optional<int> answerCommandLine(int argc, char** argv, const WindowProgram& program);

// Held while the QApplication is being made: Qt's messages meanwhile are kept
// back, and a fatal one (no display could be opened) ends the process with
// one line of ours and ExitNoDisplay instead of an abort. Once released, the
// messages kept back go on to Qt's usual output.
class MissingDisplayGuard {
  public:
    explicit MissingDisplayGuard(const WindowProgram& program);
    ~MissingDisplayGuard();
    MissingDisplayGuard(const MissingDisplayGuard&) = delete;
    MissingDisplayGuard& operator=(const MissingDisplayGuard&) = delete;
};

// The line printed when no display can be opened, from the environment seen.
std::string missingDisplayLine(const WindowProgram& program, const char* display,
                               const char* waylandDisplay);

}  // namespace q4m::app::qt
