/*
 * Gets the windowed program through its start before and while the QApplication is made.
 * answerCommandLine runs first: it answers --help and --version and rejects any word that is not
 * one of Qt's own options, returning an exit status or nullopt to go on. A MissingDisplayGuard is
 * then built before the QApplication and destroyed right after. Meanwhile Qt's messages are held,
 * and a fatal one ends the process with one line about the display. Destroying the guard restores
 * the previous handler and passes the held messages on.
 */
#include "app/qt/window_start.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "q4m/version.h"

namespace q4m::app::qt {
namespace {

// Qt's own command-line options (QGuiApplication's, QApplication's and the
// X11 platform's), which Qt takes out of argv itself. Each may be written
// with one dash or two; those with a value take it as the next word or after '='.
struct QtOption {
    std::string_view name;
    bool takesValue;
};
constexpr std::array QtOptions{
    QtOption{"platform", true},
    QtOption{"platformpluginpath", true},
    QtOption{"platformtheme", true},
    QtOption{"plugin", true},
    QtOption{"qwindowgeometry", true},
    QtOption{"geometry", true},
    QtOption{"qwindowtitle", true},
    QtOption{"title", true},
    QtOption{"qwindowicon", true},
    QtOption{"icon", true},
    QtOption{"session", true},
    QtOption{"display", true},
    QtOption{"name", true},
    QtOption{"style", true},
    QtOption{"stylesheet", true},
    QtOption{"qmljsdebugger", true},
    QtOption{"reverse", false},
    QtOption{"widgetcount", false},
    QtOption{"nograb", false},
    QtOption{"dograb", false},
    QtOption{"sync", false},
};

// For "--style=fusion" the name is "style" and valueAttached is true. "-reverse=1" matches
// nothing, because an option that takes no value may not have one attached.
const QtOption* qtOption(std::string_view word, bool& valueAttached) {
    if (!word.starts_with('-')) return nullptr;
    word.remove_prefix(word.starts_with("--") ? 2 : 1);
    const auto equals = word.find('=');
    valueAttached = equals != std::string_view::npos;
    const std::string_view name = word.substr(0, equals);
    for (const QtOption& option : QtOptions)
        if (option.name == name && (option.takesValue || !valueAttached)) return &option;
    return nullptr;
}

// Prints to stderr and returns ExitBadUsage, so callers can return its result directly.
int usageError(const WindowProgram& program, const std::string& what) {
    std::fprintf(stderr, "%s: %s; see %s --help\n", program.name, what.c_str(), program.name);
    return ExitBadUsage;
}

// Qt's messages while the application is being made, and who gets them after.
// Only the thread making the application logs then; the lock is for Qt's own
// threads, should one log meanwhile.
struct HeldMessages {
    std::mutex mutex;
    const WindowProgram* program = nullptr;
    QtMessageHandler previous = nullptr;
    struct Message {
        QtMsgType type;
        QByteArray category;
        QString text;
    };
    std::vector<Message> messages;
};
// Held at namespace scope because Qt's message handler is a plain function pointer that carries no
// context of its own.
HeldMessages held;

void holdMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    std::lock_guard lock(held.mutex);
    // Ends the process at once, without destructors. Stderr is flushed first because _Exit need
    // not flush streams.
    if (type == QtFatalMsg) {
        // Qt found no display it could open its window on; what it said before
        // (the platform plugin it could not load) would only mislead.
        const std::string line = missingDisplayLine(*held.program, std::getenv("DISPLAY"),
                                                    std::getenv("WAYLAND_DISPLAY"));
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        std::_Exit(ExitNoDisplay);
    }
    // The category gets its own copy because the held message outlives this call; a null category
    // is kept as empty.
    held.messages.push_back({type, QByteArray(context.category ? context.category : ""), text});
}

}  // namespace

// Help and version are looked for across all words before any is checked, so "--bogus --help"
// still prints help.
std::optional<int> answerCommandLine(int argc, char** argv, const WindowProgram& program) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version" || arg == "-V") {
            std::puts(q4m::versionLine(program.name).c_str());
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::printf(
                "Usage: %s [--help | --version] [Qt's options]\n\n%.*s\n\n"
                "  -h, --help     show this text and exit\n"
                "  -V, --version  show the program's name, version and build type and exit\n\n"
                "Qt's own options (-platform, -style, -geometry, -reverse and the like) are\n"
                "passed to Qt.\n\n"
                "Exit status: 0 the window was closed, 2 bad usage, 4 no display to open the\n"
                "window on (run %.*s for the same in a terminal).\n",
                program.name, static_cast<int>(program.summary.size()), program.summary.data(),
                static_cast<int>(program.terminal.size()), program.terminal.data());
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        bool valueAttached = false;
        const QtOption* option = qtOption(arg, valueAttached);
        if (!option)
            return usageError(program, arg.starts_with('-')
                                           ? "unknown option '" + std::string(arg) + "'"
                                           : "unexpected argument '" + std::string(arg) + "'");
        // A value not attached with '=' is the next word, which ++i skips so it is not taken as an
        // unexpected argument. "-style" as the last word is a usage error.
        if (option->takesValue && !valueAttached && ++i == argc)
            return usageError(program, std::string(arg) + ": a value is missing");
    }
    return std::nullopt;
}

std::string missingDisplayLine(const WindowProgram& program, const char* display,
                               const char* waylandDisplay) {
    // Counts as no display when both variables are unset or empty. Otherwise DISPLAY is named if
    // it is set; with only WAYLAND_DISPLAY=wayland-0 set, the line reads
    // "(WAYLAND_DISPLAY=wayland-0)".
    const bool none = (!display || !*display) && (!waylandDisplay || !*waylandDisplay);
    std::string line = std::string(program.name) + ": ";
    if (none) {
        line += "no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    } else {
        line += "the display could not be opened (";
        line += display && *display ? "DISPLAY=" + std::string(display)
                                    : "WAYLAND_DISPLAY=" + std::string(waylandDisplay);
        line += ")";
    }
    line += "; run ";
    line += program.terminal;
    line += " for the same in a terminal";
    return line;
}

// Messages left over from an earlier guard are dropped, and the handler this replaces is kept to
// be restored and replayed to.
MissingDisplayGuard::MissingDisplayGuard(const WindowProgram& program) {
    std::lock_guard lock(held.mutex);
    held.program = &program;
    held.messages.clear();
    held.previous = qInstallMessageHandler(holdMessage);
}

// The handler is restored and the messages taken under the lock, then replayed after it is
// released. Each context is rebuilt with only the category; file, line and function are lost. Qt's
// default output is used when there was no previous handler.
MissingDisplayGuard::~MissingDisplayGuard() {
    std::vector<HeldMessages::Message> messages;
    {
        std::lock_guard lock(held.mutex);
        qInstallMessageHandler(held.previous);
        messages.swap(held.messages);
    }
    for (const auto& message : messages) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
        if (held.previous)
            held.previous(message.type, context, message.text);
        else
            qt_message_output(message.type, context, message.text);
    }
}

}  // namespace q4m::app::qt
