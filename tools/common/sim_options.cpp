/*
 * Turns the simulator's command-line options into a sim::SimConfig and a loaded flash image.
 * Q4M_SIM_OPTIONS is expanded with different row macros: once to register each option through its
 * shape's add, with the simulator's default shown in the help; once to list which option needs
 * which; once to copy the parsed text into the config through the shape's apply; and once to reset
 * the fault rows for a healthy copy. Each check returns an empty string when the text passes and
 * the message otherwise, the form CLI11's check() takes. addSimOptions runs before parsing. After
 * it, checkSimNeeds and finishSimOptions report problems, and simConfig and loadFlashInto use the
 * result.
 */
#include "tools/common/sim_options.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <tuple>

#include "platform/win32/wide_text.h"
#include "sim/flash_file.h"

namespace q4m::tools {

namespace {

// Passes exactly eight hex digits of either case whose four byte pairs are each at most 7F.
// "12345678" passes, "1234567G" fails the first test and "12805678" fails the second, on its pair
// "80".
std::string checkIdentity(const std::string& text) {
    const bool ok = text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) {
                        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                    });
    if (!ok) return "'" + text + "' is not 8 hex digits";
    // The identity travels inside a SysEx message, where every byte is 7-bit.
    for (std::size_t i = 0; i < 8; i += 2)
        if (std::stoul(text.substr(i, 2), nullptr, 16) > 0x7F)
            return "'" + text + "' has a byte above 7F, which no SysEx message can carry";
    return {};
}

// Any four characters from space (0x20) to tilde (0x7E). Any byte outside that range fails,
// whether char is signed or not, and so does every byte of a multi-byte UTF-8 character.
std::string checkStamp(const std::string& text) {
    const bool ok = text.size() == 4 && std::all_of(text.begin(), text.end(),
                                                    [](char c) { return c >= 0x20 && c < 0x7F; });
    return ok ? std::string() : "'" + text + "' is not 4 printable ASCII characters";
}

// Accepts only an exact, case-sensitive match of a name in ReadSupportNames. The message lists
// every name in table order, comma separated.
std::string checkReadSupport(const std::string& text) {
    std::string known;
    for (const auto& r : ReadSupportNames) {
        if (text == r.name) return {};
        known += known.empty() ? r.name : std::string(", ") + r.name;
    }
    return "'" + text + "' is not one of " + known;
}

// "--sim-drop", or "--drop,--sim-drop" where the bare spelling is taken too.
std::string names(SimSpelling spelling, const std::string& name) {
    return spelling == SimSpelling::Prefixed ? "--sim-" + name : "--" + name + ",--sim-" + name;
}

// The name an error line gives the option: the one the program's help leads with.
std::string shownName(SimSpelling spelling, const std::string& name) {
    return spelling == SimSpelling::Prefixed ? "--sim-" + name : "--" + name;
}

}  // namespace

// Takes plain digits, optionally with one point followed by digits. "0.25" and ".5" give numbers,
// while "", ".", "5.", "1e3", "-1" and "1.2.3" give nothing; the last fails because the part after
// its first point holds another point. Only text that passes reaches strtod, so the result is the
// number as written.
std::optional<double> decimalNumber(const std::string& text) {
    const auto point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    auto digits = [](const std::string& t) {
        return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.empty() && fraction.empty()) return std::nullopt;
    if (!digits(whole) || !digits(fraction) || (point != std::string::npos && fraction.empty()))
        return std::nullopt;
    return std::strtod(text.c_str(), nullptr);
}

// Used as a transform rather than a check: on success the text is rewritten without leading zeros,
// so "007" becomes "7" and "000" becomes "0". At most 18 significant digits keeps stoll within
// long long before the range test. The digit test runs before stoll, so stoll never sees a sign or
// a letter, and an empty text fails at the first test.
CLI::Validator wholeNumberIn(long long min, long long max) {
    return CLI::Validator(
        [min, max](std::string& text) {
            const auto first = text.find_first_not_of('0');
            const std::string digits =
                first == std::string::npos ? std::string("0") : text.substr(first);
            const bool ok = !text.empty() && digits.size() <= 18 &&
                            std::all_of(text.begin(), text.end(),
                                        [](char c) { return c >= '0' && c <= '9'; }) &&
                            std::stoll(digits) >= min && std::stoll(digits) <= max;
            if (!ok)
                return "'" + text + "' is not a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max);
            text = digits;
            return std::string();
        },
        "", "");
}

// Returns the first option given without the option it needs, as "--a needs --b" in the spelling's
// shown names. A row whose needed name is empty has no requirement. Both names are looked up in
// app, so it belongs after parsing an app that addSimOptions filled with the same spelling.
std::string checkSimNeeds(const CLI::App& app, SimSpelling spelling) {
    const struct {
        const char *name, *needed;
    } rows[] = {
#define Q4M_SIM_NEEDS_ROW(part, Type, member, init, Shape, kind, name, needed, help) {name, needed},
        Q4M_SIM_OPTIONS(Q4M_SIM_NEEDS_ROW)
#undef Q4M_SIM_NEEDS_ROW
    };
    for (const auto& row : rows) {
        if (!*row.needed) continue;
        const std::string name = shownName(spelling, row.name);
        const std::string needed = shownName(spelling, row.needed);
        if (app.get_option(name)->count() > 0 && app.get_option(needed)->count() == 0)
            return name + " needs " + needed;
    }
    return {};
}

// Bounds are inclusive: "0", "1" and "1.0" pass, "1.01" fails, and so does anything decimalNumber
// refuses, such as "-0" or "5.".
std::string checkProbability(const std::string& text) {
    const auto v = decimalNumber(text);
    if (!v || !(*v >= 0.0 && *v <= 1.0)) return "'" + text + "' is not a probability from 0 to 1";
    return {};
}

std::string checkNonEmptyPath(const std::string& text) {
    return text.empty() ? "an empty file name" : std::string();
}

std::string checkSeed(const std::string& text) {
    // strtoull alone would take "-1" as 2^64 - 1 and clamp what is too large.
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    // Cleared first so that an ERANGE seen below can only come from this strtoull.
    // "18446744073709551616", one past the largest value, fails, as do "", "+1" and "-1".
    errno = 0;
    if (digits) std::strtoull(text.c_str(), nullptr, 10);
    if (!digits || errno == ERANGE)
        return "'" + text + "' is not a whole number from 0 to 18446744073709551615";
    return {};
}

// Tests that path can be written without changing what is there. An existing file is opened but
// never truncated, and a file created only for the test is removed again, so a path that did not
// exist still does not exist after the test.
std::string checkWritableFile(const std::string& path) {
    if (path.empty()) return "an empty file name";
#ifdef _WIN32
    // Opened for appending, which leaves an existing file as it is; a file
    // made for the check is removed again. By wide name: see platform/win32/wide_text.h.
    const std::wstring name = platform::win32::systemPath(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return "'" + path + "' is a directory";
    const HANDLE file = CreateFileW(name.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "cannot write '" + path + "': " + platform::win32::lastErrorText();
    // OPEN_ALWAYS leaves ERROR_ALREADY_EXISTS as the last error when the file was already there,
    // so only a file this call created is deleted.
    const bool made = GetLastError() != ERROR_ALREADY_EXISTS;
    CloseHandle(file);
    if (made) DeleteFileW(name.c_str());
    return {};
#else
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return "'" + path + "' is a directory";
        if (!S_ISREG(info.st_mode)) return {};  // /dev/stderr, a FIFO: opened when written
        // Opened without truncating: an existing file stays as it is until the run.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return "cannot write '" + path + "': " + std::strerror(errno);
        ::close(fd);
        return {};
    }
    // O_EXCL makes the open fail rather than reuse a file that appeared after the stat, so the
    // unlink below removes only a file this call created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return "cannot write '" + path + "': " + std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return {};
#endif
}

#ifdef _WIN32
namespace {

// The file's volume and index, or nothing when it cannot be opened.
std::optional<std::tuple<DWORD, DWORD, DWORD>> fileIdentity(const std::wstring& name) {
    // Access 0 asks only for metadata, and FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened
    // as well as a file.
    const HANDLE file =
        CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!ok) return std::nullopt;
    return std::tuple{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The first call gives the buffer size including the terminator, and the second gives the length
// written without it. If the second result is not below size, because the path needs more room now
// or the call failed with 0, the name as given is returned.
std::wstring fullPath(const std::wstring& name) {
    const DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (size == 0) return name;
    std::wstring full(size, L'\0');
    const DWORD got = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
    full.resize(got < size ? got : 0);
    return full.empty() ? name : full;
}

}  // namespace

// Two paths that both open are the same file when volume serial and file index match, which sees
// through links and different spellings. If either cannot be opened, the full paths are compared
// ignoring case.
bool sameFile(const std::string& a, const std::string& b) {
    const std::wstring wa = platform::win32::systemPath(a), wb = platform::win32::systemPath(b);
    const auto ia = fileIdentity(wa), ib = fileIdentity(wb);
    if (ia && ib) return *ia == *ib;
    // Windows' names are compared without regard to case.
    return _wcsicmp(fullPath(wa).c_str(), fullPath(wb).c_str()) == 0;
}
#else
namespace {

// path with every link and ".." resolved; for a file not there yet, its
// folder resolved and its name beside it.
std::string resolvedPath(const std::string& path) {
    if (char* full = ::realpath(path.c_str(), nullptr)) {
        std::string text = full;
        std::free(full);
        return text;
    }
    // Worked cases: "out.bin" resolves "." and gives that folder's path plus "/out.bin"; "/x"
    // resolves "/" and gives "/x", because a slash is added only when the resolved folder does not
    // end in one. If the folder does not resolve either, path comes back unchanged.
    const auto slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char* full = ::realpath(folder.c_str(), nullptr);
    if (!full) return path;
    std::string text = full;
    std::free(full);
    if (text.back() != '/') text += '/';
    return text + name;
}

}  // namespace

// When both paths exist, device and inode numbers decide. Otherwise the resolved path texts are
// compared, which matches two spellings of a path to a file not yet made.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat ia {};
    struct stat ib {};
    if (::stat(a.c_str(), &ia) == 0 && ::stat(b.c_str(), &ib) == 0)
        return ia.st_dev == ib.st_dev && ia.st_ino == ib.st_ino;
    return resolvedPath(a) == resolvedPath(b);
}
#endif

namespace shape {

namespace {

// An option that takes a value, shown in the help as valueName.
CLI::Option* valued(CLI::App& app, const std::string& names, auto& text, const std::string& help,
                    const char* valueName) {
    return app.add_option(names, text, help)->type_name(valueName);
}

// A time in ms, at most an hour (held as an int, or as an optional one where
// "not given" means the caller's default).
CLI::Option* delay(CLI::App& app, const std::string& names, auto& text, const std::string& help) {
    // A transform, not a check: the member gets the text without its leading zeros (see
    // wholeNumberIn), and a value above MaxDelayMs is refused while parsing.
    return valued(app, names, text, help, "MS")->transform(wholeNumberIn(0, MaxDelayMs));
}

}  // namespace

CLI::Option* Hex4::add(CLI::App& app, const std::string& names, Text& text, const std::string& help,
                       const Setting& setting) {
    // Nine bytes hold eight hex digits and the terminator snprintf writes. The help shows the
    // simulator's current value in the same upper-case form that checkIdentity accepts.
    char shown[9];
    std::snprintf(shown, sizeof shown, "%02X%02X%02X%02X", setting[0], setting[1], setting[2],
                  setting[3]);
    return valued(app, names, text, help, "HEX")->check(checkIdentity)->default_str(shown);
}
void Hex4::apply(const Text& text, Setting& setting) {
    // Empty text keeps the setting as it was. Any other text has passed checkIdentity, so each
    // two-character slice parses as hex.
    if (text.empty()) return;
    for (std::size_t i = 0; i < setting.size(); ++i)
        setting[i] = static_cast<std::uint8_t>(std::stoul(text.substr(i * 2, 2), nullptr, 16));
}

CLI::Option* Text4::add(CLI::App& app, const std::string& names, Text& text,
                        const std::string& help, const Setting& setting) {
    return valued(app, names, text, help, "TEXT")->check(checkStamp)->default_str(setting);
}
void Text4::apply(const Text& text, Setting& setting) {
    if (!text.empty()) setting = text;
}

CLI::Option* SetFlag::add(CLI::App& app, const std::string& names, Text& text,
                          const std::string& help, const Setting&) {
    return app.add_flag(names, text, help);
}
void SetFlag::apply(const Text& text, Setting& setting) {
    // Only a flag that was given changes the setting, so an absent flag leaves the simulator's
    // default in place.
    if (text) setting = true;
}

CLI::Option* ClearFlag::add(CLI::App& app, const std::string& names, Text& text,
                            const std::string& help, const Setting&) {
    return app.add_flag(names, text, help);
}
void ClearFlag::apply(const Text& text, Setting& setting) {
    // The mirror of SetFlag: a given flag clears the setting, and an absent one leaves it alone.
    if (text) setting = false;
}

CLI::Option* Probability::add(CLI::App& app, const std::string& names, Text& text,
                              const std::string& help, const Setting&) {
    return valued(app, names, text, help, "P")->check(checkProbability);
}
void Probability::apply(const Text& text, Setting& setting) {
    setting = text;
}

CLI::Option* Millis::add(CLI::App& app, const std::string& names, Text& text,
                         const std::string& help, const Setting&) {
    return delay(app, names, text, help);
}
void Millis::apply(const Text& text, Setting& setting) {
    setting = std::chrono::milliseconds(text);
}

CLI::Option* MillisOrCallers::add(CLI::App& app, const std::string& names, Text& text,
                                  const std::string& help, const Setting&) {
    return delay(app, names, text, help);
}
void MillisOrCallers::apply(const Text& text, Setting& setting) {
    // An empty optional leaves the setting as it was, so the caller's value survives when the
    // option is absent.
    if (text) setting = std::chrono::milliseconds(*text);
}

CLI::Option* Reads::add(CLI::App& app, const std::string& names, Text& text,
                        const std::string& help, const Setting& setting) {
    // The help's default is the name whose mode equals the current setting, the last such entry if
    // several match, or empty when none does.
    const char* shown = "";
    for (const auto& r : ReadSupportNames)
        if (r.mode == setting) shown = r.name;
    return valued(app, names, text, help, "MODE")->check(checkReadSupport)->default_str(shown);
}
void Reads::apply(const Text& text, Setting& setting) {
    // A text that matches no entry leaves the setting unchanged. The option's check means parsed
    // text always names an entry.
    for (const auto& r : ReadSupportNames)
        if (text == r.name) setting = r.mode;
}

CLI::Option* Seed::add(CLI::App& app, const std::string& names, Text& text, const std::string& help,
                       const Setting&) {
    return valued(app, names, text, help, "N")->check(checkSeed);
}
void Seed::apply(const Text& text, Setting& setting) {
    setting = text;
}

CLI::Option* Count::add(CLI::App& app, const std::string& names, Text& text,
                        const std::string& help, const Setting&) {
    return valued(app, names, text, help, "N")->transform(wholeNumberIn(0, INT_MAX));
}
void Count::apply(const Text& text, Setting& setting) {
    setting = text;
}

}  // namespace shape

std::vector<CLI::Option*> addSimOptions(CLI::App& app, SimOptions& o, SimSpelling spelling) {
    // A default-built config supplies each default the help shows.
    const sim::SimConfig defaults;
    std::vector<CLI::Option*> added;
// One add per Q4M_SIM_OPTIONS row, in table order, each bound to the matching SimOptions member.
// The two flash options follow, so they are the last entries in the returned list.
#define Q4M_SIM_ADD_OPTION(part, Type, member, init, Shape, kind, name, needed, help) \
    added.push_back(                                                                  \
        shape::Shape::add(app, names(spelling, name), o.member, help, defaults.part.member));
    Q4M_SIM_OPTIONS(Q4M_SIM_ADD_OPTION)
#undef Q4M_SIM_ADD_OPTION
    added.push_back(
        app.add_option(names(spelling, "flash-in"), o.flashIn, "Load a 1 MiB flash image")
            ->check(checkNonEmptyPath)
            ->type_name("FILE"));
    added.push_back(app.add_option(names(spelling, "flash-out"), o.flashOut,
                                   "Save the 1 MiB flash image when the device stops")
                        ->check(checkNonEmptyPath)
                        ->type_name("FILE"));
    return added;
}

std::string finishSimOptions(SimOptions& o, SimSpelling spelling) {
    std::string error;
    // A flash-in file must be exactly FlashSize bytes to load into flashImage. The first failure
    // returns at once, so a flash-out problem is reported only when flash-in is good or absent.
    if (!o.flashIn.empty() &&
        !sim::readExactFile(o.flashIn, sim::DeviceSimulator::FlashSize, o.flashImage, &error))
        return shownName(spelling, "flash-in") + ": " + error;
    if (!o.flashOut.empty()) {
        error = sim::checkReplaceable(o.flashOut);
        if (!error.empty()) return shownName(spelling, "flash-out") + ": " + error;
    }
    return {};
}

sim::SimConfig simConfig(const SimOptions& o, std::chrono::milliseconds lateDelay) {
    sim::SimConfig config;
    // Set before the rows are applied, so that a row writing wire.lateDelay afterwards takes
    // precedence over this value.
    config.wire.lateDelay = lateDelay;  // unless --sim-late-ms is given
#define Q4M_SIM_APPLY_OPTION(part, Type, member, init, Shape, ...) \
    shape::Shape::apply(o.member, config.part.member);
    Q4M_SIM_OPTIONS(Q4M_SIM_APPLY_OPTION)
#undef Q4M_SIM_APPLY_OPTION
    config.recordTranscript = false;  // a whole run's transcript is tens of MB
    return config;
}

SimOptions withoutFaults(const SimOptions& o) {
    // Starts from a full copy, so the flash files, the image and the trait settings carry over.
    // The token paste picks a KEEP macro by each row's kind: Trait rows expand to nothing, and
    // Fault rows are reset to their shape's initial value for the simulator's default.
    SimOptions healthy = o;
    const sim::SimConfig defaults;
#define Q4M_SIM_KEEP_Trait(member, Shape, setting)
#define Q4M_SIM_KEEP_Fault(member, Shape, setting) healthy.member = shape::Shape::initial(setting);
#define Q4M_SIM_HEALTHY_OPTION(part, Type, member, init, Shape, kind, ...) \
    Q4M_SIM_KEEP_##kind(member, Shape, defaults.part.member)
    Q4M_SIM_OPTIONS(Q4M_SIM_HEALTHY_OPTION)
#undef Q4M_SIM_HEALTHY_OPTION
#undef Q4M_SIM_KEEP_Fault
#undef Q4M_SIM_KEEP_Trait
    return healthy;
}

void loadFlashInto(sim::DeviceSimulator& device, const SimOptions& o) {
    // Without an image nothing is loaded, and the boot stamp is written only over a loaded image,
    // after it.
    if (o.flashImage.empty()) return;
    device.setFlash(o.flashImage);
    if (!o.bootStamp.empty()) device.writeBootStamp(o.bootStamp);
}

}  // namespace q4m::tools
