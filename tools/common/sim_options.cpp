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
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <tuple>

#include "sim/flash_file.h"
#include "sim/win32_path.h"

namespace q4m::tools {

namespace {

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

std::string checkStamp(const std::string& text) {
    const bool ok = text.size() == 4 && std::all_of(text.begin(), text.end(),
                                                    [](char c) { return c >= 0x20 && c < 0x7F; });
    return ok ? std::string() : "'" + text + "' is not 4 printable ASCII characters";
}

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

std::string checkProbability(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(v >= 0.0 && v <= 1.0))
        return "'" + text + "' is not a probability from 0 to 1";
    return {};
}

std::string checkNonEmptyPath(const std::string& text) {
    return text.empty() ? "an empty file name" : std::string();
}

std::string checkSeed(const std::string& text) {
    // strtoull alone would take "-1" as 2^64 - 1 and clamp what is too large.
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    errno = 0;
    if (digits) std::strtoull(text.c_str(), nullptr, 10);
    if (!digits || errno == ERANGE)
        return "'" + text + "' is not a whole number from 0 to 18446744073709551615";
    return {};
}

std::string checkWritableFile(const std::string& path) {
    if (path.empty()) return "an empty file name";
#ifdef _WIN32
    // Opened for appending, which leaves an existing file as it is; a file
    // made for the check is removed again. By wide name: see sim/win32_path.h.
    const std::wstring name = sim::win32::systemPath(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return "'" + path + "' is a directory";
    const HANDLE file = CreateFileW(name.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "cannot write '" + path + "': " + sim::win32::lastErrorText();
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

std::wstring fullPath(const std::wstring& name) {
    const DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (size == 0) return name;
    std::wstring full(size, L'\0');
    const DWORD got = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
    full.resize(got < size ? got : 0);
    return full.empty() ? name : full;
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
    const std::wstring wa = sim::win32::systemPath(a), wb = sim::win32::systemPath(b);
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

bool sameFile(const std::string& a, const std::string& b) {
    struct stat ia {};
    struct stat ib {};
    if (::stat(a.c_str(), &ia) == 0 && ::stat(b.c_str(), &ib) == 0)
        return ia.st_dev == ib.st_dev && ia.st_ino == ib.st_ino;
    return resolvedPath(a) == resolvedPath(b);
}
#endif

std::vector<CLI::Option*> addSimOptions(CLI::App& app, SimOptions& o, SimSpelling spelling) {
    auto n = [spelling](const char* name) { return names(spelling, name); };
    // The two shapes most options share: a probability, and a time in ms.
    auto probability = [&](const char* name, double& field, const char* text) {
        return app.add_option(n(name), field, text)->check(checkProbability)->type_name("P");
    };
    auto delay = [&](const char* name, auto& field, const char* text) {
        return app.add_option(n(name), field, text)
            ->check(CLI::Range(0, MaxDelayMs))
            ->type_name("MS");
    };
    CLI::Option* loseWrite = nullptr;  // set in the list, before the option that needs it
    return {
        app.add_option(n("identity"), o.identity, "Family and member code, 8 hex digits")
            ->check(checkIdentity)
            ->type_name("HEX")
            ->default_str("3C000200"),
        app.add_option(n("boot-stamp"), o.bootStamp, "Boot stamp at 0x22FFC, 4 characters")
            ->check(checkStamp)
            ->type_name("TEXT")
            ->default_str("0.90"),
        app.add_flag(n("not-in-update-mode"), o.notInUpdateMode,
                     "Refuse the update (device not in update mode)"),
        probability("drop", o.dropProbability, "Probability of losing a reply"),
        probability("drop-request", o.dropRequestProbability,
                    "Probability of losing a request on its way in (the device never sees "
                    "it)"),
        probability("corrupt", o.corruptProbability, "Probability of damaging a block"),
        probability("error", o.errorProbability, "Probability of an error reply"),
        probability("late", o.lateProbability,
                    "Probability of a reply coming late (see the late delay)"),
        delay("late-ms", o.lateMs,
              "How late a late reply comes, in ms (default: 1.5 times the block time "
              "limit)"),
        probability("dup", o.duplicateProbability,
                    "Probability of a status being sent twice (see the dup delay)"),
        delay("dup-delay-ms", o.duplicateDelayMs,
              "How much later the second copy of a status comes, in ms (0: right "
              "behind it)"),
        probability("repeat-previous", o.repeatPreviousProbability,
                    "Probability of the last status being sent again before a request's "
                    "answer"),
        app.add_option(n("reads"), o.reads,
                       "Reads answered: any, or only the boot stamp's with the others "
                       "unanswered (stamp-only), refused (stamp-only-error) or given 4 bytes "
                       "(four-bytes)")
            ->check(checkReadSupport)
            ->type_name("MODE")
            ->default_str("any"),
        delay("program-ms", o.programMs,
              "Time to program one block, in ms; later answers wait behind it"),
        delay("erase-ms", o.eraseMs,
              "Time to erase one range, in ms; later answers wait behind it"),
        app.add_flag(n("reads-first"), o.readsFirst,
                     "Answer reads at once, ahead of the answers held back by programming "
                     "or erasing, from the flash as it is then"),
        app.add_flag(n("echo"), o.echo, "Send every message of the host back to it (a thru loop)"),
        app.add_option(n("seed"), o.seed, "Seed of the fault generator, 0 to 2^64-1")
            ->check(checkSeed)
            ->type_name("N"),
        delay("latency-ms", o.latencyMs, "Delay before each reply, in ms"),
        app.add_flag(n("chatter"), o.chatter, "Send unrelated messages now and then"),
        app.add_option(n("power-cut"), o.powerCutAfter,
                       "Cut the device's power after N messages (0: never)")
            ->check(CLI::Range(0, INT_MAX))
            ->type_name("N"),
        loseWrite = app.add_option(n("lose-write"), o.loseWrite,
                                   "Acknowledge the Nth block write but leave it unwritten "
                                   "(0: never)")
                        ->check(CLI::Range(0, INT_MAX))
                        ->type_name("N"),
        app.add_flag(n("lose-write-stuck"), o.loseWriteStuck,
                     "Lose every write of that block, not only the Nth")
            ->needs(loseWrite),
        app.add_option(n("flash-in"), o.flashIn, "Load a 1 MiB flash image")
            ->check(checkNonEmptyPath)
            ->type_name("FILE"),
        app.add_option(n("flash-out"), o.flashOut,
                       "Save the 1 MiB flash image when the device stops")
            ->check(checkNonEmptyPath)
            ->type_name("FILE"),
    };
}

std::string finishSimOptions(SimOptions& o, SimSpelling spelling) {
    std::string error;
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
    if (!o.identity.empty())
        for (std::size_t i = 0; i < 4; ++i)
            config.identity[i] =
                static_cast<std::uint8_t>(std::stoul(o.identity.substr(i * 2, 2), nullptr, 16));
    if (!o.bootStamp.empty()) config.bootStamp = o.bootStamp;
    config.updateMode = !o.notInUpdateMode;
    config.dropProbability = o.dropProbability;
    config.dropRequestProbability = o.dropRequestProbability;
    config.corruptProbability = o.corruptProbability;
    config.errorProbability = o.errorProbability;
    config.lateProbability = o.lateProbability;
    config.lateDelay = o.lateMs ? std::chrono::milliseconds(*o.lateMs) : lateDelay;
    config.duplicateProbability = o.duplicateProbability;
    config.duplicateDelay = std::chrono::milliseconds(o.duplicateDelayMs);
    config.repeatPreviousProbability = o.repeatPreviousProbability;
    for (const auto& r : ReadSupportNames)
        if (o.reads == r.name) config.readSupport = r.mode;
    config.blockProgramTime = std::chrono::milliseconds(o.programMs);
    config.eraseTime = std::chrono::milliseconds(o.eraseMs);
    config.readsBypassQueue = o.readsFirst;
    config.echo = o.echo;
    config.seed = o.seed;
    config.latency = std::chrono::milliseconds(o.latencyMs);
    config.chatter = o.chatter;
    config.powerCutAfter = o.powerCutAfter;
    config.loseWrite = o.loseWrite;
    config.loseWriteStuck = o.loseWriteStuck;
    config.recordTranscript = false;  // a whole run's transcript is tens of MB
    return config;
}

SimOptions withoutFaults(const SimOptions& o) {
    SimOptions healthy;
    healthy.identity = o.identity;
    healthy.bootStamp = o.bootStamp;
    healthy.programMs = o.programMs;
    healthy.eraseMs = o.eraseMs;
    healthy.seed = o.seed;
    healthy.latencyMs = o.latencyMs;
    healthy.flashIn = o.flashIn;
    healthy.flashOut = o.flashOut;
    healthy.flashImage = o.flashImage;
    return healthy;
}

void loadFlashInto(sim::DeviceSimulator& device, const SimOptions& o) {
    if (o.flashImage.empty()) return;
    device.setFlash(o.flashImage);
    if (!o.bootStamp.empty()) device.writeBootStamp(o.bootStamp);
}

}  // namespace q4m::tools
