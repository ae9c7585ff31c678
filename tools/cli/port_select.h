// Turning --in/--out (or their absence) into a port index.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q4m::cli {

struct PortChoice {
    int index = -1;     // -1: none, see error
    std::string error;  // why no port was chosen
};

// argument: a decimal index, an exact name, or one of a port's addresses (see
// canonicalAddress; addresses[i] are port i's, as the platform gives them);
// without it the device's names for this instance decide, and only a single
// match counts: a script must not update whichever of two devices happens to
// be listed last. kind names the list in messages ("MIDI IN", "MIDI OUT"),
// option the flag.
PortChoice choosePort(const std::vector<std::string>& names,
                      const std::optional<std::string>& argument, int instance,
                      const std::string& kind, const std::string& option,
                      const std::vector<std::vector<std::string>>& addresses = {});

// The device a port's name marks: which of the device's base names it carries
// and for which instance ("VEXA Q Series (2)": VEXA Q Series, 2); nullopt for
// a name of no device.
struct PortDevice {
    int base = 0;  // index into engine::DevicePortNames
    int instance = 1;
    bool operator==(const PortDevice&) const = default;
};
std::optional<PortDevice> deviceOfPort(std::string_view name);

// The warning when the ports chosen are named for two different devices
// (--in of one, --out of another), else empty.
std::string portsMismatch(const std::string& outName, const std::string& inName);

// An ALSA address in one spelling: "client:port" as aconnect -l shows it
// ("20:0"), "hw:card,device,subdevice" as amidi -l does ("hw:1,0,0"; "hw:1,0"
// is its subdevice 0, as ALSA opens it). nullopt for any other text.
std::optional<std::string> canonicalAddress(std::string_view text);

}  // namespace q4m::cli
