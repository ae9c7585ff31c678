// The simulated device's options, registered by one function for both
// programs that run it (q4m-updater-cli --simulate and q4m-devsim), so that
// they share names, checks and meaning.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/device_simulator.h"
#include "sim/sim_settings.h"

namespace CLI {
class App;
class Option;
class Validator;
}  // namespace CLI

namespace q4m::tools {

// How an option reads its value: the shape column of sim/sim_settings.h. Each
// gives the type the option's text is parsed into and its starting value
// here, and registers the option with its checks and converts the value into
// the setting in sim_options.cpp.
namespace shape {
#define Q4M_SIM_SHAPE(Name, TextType, SettingType, Initial)                              \
    struct Name {                                                                        \
        using Text = TextType;                                                           \
        using Setting = SettingType;                                                     \
        static Text initial([[maybe_unused]] const Setting& setting) { return Initial; } \
        static CLI::Option* add(CLI::App& app, const std::string& names, Text& text,     \
                                const std::string& help, const Setting& setting);        \
        static void apply(const Text& text, Setting& setting);                           \
    };
// clang-format off
// Texts, flags and the late delay start as "not given" (the setting keeps its
// default, or the caller's); numbers start at the setting's default.
Q4M_SIM_SHAPE(Hex4, std::string, sim::IdentityBytes, {})                      // 8 hex digits
Q4M_SIM_SHAPE(Text4, std::string, std::string, {})                            // 4 printable characters
Q4M_SIM_SHAPE(SetFlag, bool, bool, false)                                      // given: true
Q4M_SIM_SHAPE(ClearFlag, bool, bool, false)                                    // given: false
Q4M_SIM_SHAPE(Probability, double, double, setting)                            // 0 to 1
Q4M_SIM_SHAPE(Millis, int, std::chrono::milliseconds, static_cast<int>(setting.count()))
Q4M_SIM_SHAPE(MillisOrCallers, std::optional<int>, std::chrono::milliseconds, std::nullopt)
Q4M_SIM_SHAPE(Reads, std::string, sim::ReadSupport, {})                       // ReadSupportNames
Q4M_SIM_SHAPE(Seed, std::uint64_t, std::uint64_t, setting)                     // 0 to 2^64-1
Q4M_SIM_SHAPE(Count, int, int, setting)                                        // 0 to INT_MAX
// clang-format on
#undef Q4M_SIM_SHAPE
}  // namespace shape

// The device options as given: one field per option of sim/sim_settings.h, of
// its shape's type and named after the setting it sets (updateMode: whether
// --sim-not-in-update-mode was given), and the flash files.
struct SimOptions {
#define Q4M_SIM_OPTION_FIELD(part, Type, member, init, Shape, ...) \
    shape::Shape::Text member = shape::Shape::initial(sim::SimConfig{}.part.member);
    Q4M_SIM_OPTIONS(Q4M_SIM_OPTION_FIELD)
#undef Q4M_SIM_OPTION_FIELD
    std::string flashIn;
    std::string flashOut;
    std::vector<std::uint8_t> flashImage;  // --sim-flash-in, loaded by finishSimOptions
};

enum class SimSpelling {
    Prefixed,        // --sim-drop: the terminal tool, beside its own options
    BareOrPrefixed,  // --drop or --sim-drop: q4m-devsim, whose every option is the device's
};

// Longest delay accepted from the command line (latency, late replies): an
// hour, so that a typo cannot stall a run for weeks or overflow a clock.
inline constexpr int MaxDelayMs = 3'600'000;

// Registers the options on app, filling options as they are parsed. Returns
// them so that the caller can group them or make them depend on a flag.
std::vector<CLI::Option*> addSimOptions(CLI::App& app, SimOptions& options, SimSpelling spelling);

// After a successful parse, before anything starts: loads --sim-flash-in and
// checks that --sim-flash-out can be written. Empty, or one line naming the
// option and the reason.
std::string finishSimOptions(SimOptions& options, SimSpelling spelling);

// The simulator's configuration; lateDelay when --sim-late-ms is not given.
sim::SimConfig simConfig(const SimOptions& options, std::chrono::milliseconds lateDelay);

// The same device without its faults: its Trait options (identity, boot
// stamp, speed, seed) and its flash kept, every Fault option back at its default.
SimOptions withoutFaults(const SimOptions& options);

// Loads the --sim-flash-in image into device, and with it the boot stamp only
// when one is given, so that a chained run starts from exactly what the
// earlier run left.
void loadFlashInto(sim::DeviceSimulator& device, const SimOptions& options);

// The --sim-reads names of the simulator's read support modes.
struct ReadSupportName {
    const char* name;
    sim::ReadSupport mode;
};
inline constexpr ReadSupportName ReadSupportNames[] = {
    {"any", sim::ReadSupport::Any},
    {"stamp-only", sim::ReadSupport::StampOnlySilent},
    {"stamp-only-error", sim::ReadSupport::StampOnlyError},
    {"four-bytes", sim::ReadSupport::FourBytes},
};

// Numbers on the command line, in every option of both programs, are
// decimal: digits, with a fraction after a point where the option takes one.
// No sign, exponent, "0x" or "inf": one notation, so that "010" is ten
// wherever it is given.
std::optional<double> decimalNumber(const std::string& text);

// A validator (for CLI::Option::transform) of whole numbers from min to max:
// refuses any other text in this program's words, and hands the number on
// without leading zeros (the argument library would read "010" as octal).
CLI::Validator wholeNumberIn(long long min, long long max);

// After a successful parse: an option given without the one the table says
// it needs ("--sim-dup-delay-ms needs --sim-dup"), or empty.
std::string checkSimNeeds(const CLI::App& app, SimSpelling spelling);

// Checks of single values, shared by both programs' other options. Each is
// empty when the text is fine, else the reason.
std::string checkProbability(const std::string& text);
std::string checkNonEmptyPath(const std::string& text);
std::string checkSeed(const std::string& text);

// Checks, changing nothing that exists, that a file can be written at path
// (created, or opened for writing). Devices and FIFOs pass unopened.
std::string checkWritableFile(const std::string& path);

// Whether a and b name the same file, through links too: by device and inode
// (Windows: volume and file index) when both exist, else by resolved path.
bool sameFile(const std::string& a, const std::string& b);

}  // namespace q4m::tools
