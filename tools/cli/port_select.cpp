/*
 * Resolves a --in or --out argument, or its absence, to one port index in a name list, or to an
 * error text. choosePort reads an argument of digits as an index, then tries it as an exact name,
 * and only then as an address normalised by canonicalAddress. With no argument it falls back to
 * app::matchingPorts for the instance. deviceOfPort and portsMismatch map port names back to a
 * base and an instance, so an --out and --in pair named for different devices can be reported.
 */
#include "tools/cli/port_select.h"

#include <algorithm>
#include <cctype>

#include "app/port_choice.h"
#include "engine/device.h"

namespace q4m::cli {

namespace {

// Builds texts like "0 'A', 2 'B'" for error messages; each index must be valid for names.
std::string listOf(const std::vector<std::string>& names, const std::vector<int>& indices) {
    std::string text;
    for (int i : indices) {
        if (!text.empty()) text += ", ";
        text += std::to_string(i) + " '" + names[static_cast<std::size_t>(i)] + "'";
    }
    return text;
}

// At most 9 digits keeps std::stoi within int, so a 10-digit argument is not an index and is tried
// as a name instead.
bool isIndex(const std::string& text) {
    return !text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// A number of at most 3 digits (ALSA's numbers stay below 256), or nullopt.
std::optional<int> smallNumber(std::string_view text) {
    if (text.empty() || text.size() > 3 ||
        text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // Three digits cannot overflow, and leading zeros are read away: "007" gives 7.
    return std::stoi(std::string(text));
}

// text split at sep into its numbers, or empty when a piece is not one.
std::vector<int> numbers(std::string_view text, char sep) {
    std::vector<int> out;
    for (;;) {
        const auto at = text.find(sep);
        // Each piece, including the one after the last separator, must be a number: "24,0" split
        // at ',' gives {24, 0}, while "24," has an empty last piece and so yields nothing.
        const auto n = smallNumber(text.substr(0, at));
        if (!n) return {};
        out.push_back(*n);
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

std::string joined(const std::vector<int>& values, char sep) {
    std::string text;
    for (int v : values) {
        if (!text.empty()) text += sep;
        text += std::to_string(v);
    }
    return text;
}

}  // namespace

std::optional<PortDevice> deviceOfPort(std::string_view name) {
    // Every instance from 1 to engine::MaxInstances is searched, with base the name's position in
    // that instance's wanted list; the first exact match wins.
    for (int instance = 1; instance <= engine::MaxInstances; ++instance) {
        const auto wanted = app::wantedPortNames(instance);
        for (std::size_t base = 0; base < wanted.size(); ++base)
            if (wanted[base] == name) return PortDevice{static_cast<int>(base), instance};
    }
    return std::nullopt;
}

std::string portsMismatch(const std::string& outName, const std::string& inName) {
    const auto out = deviceOfPort(outName), in = deviceOfPort(inName);
    // Only two recognised names that differ in base or instance give a message; an unknown name on
    // either side gives an empty string.
    if (!out || !in || *out == *in) return {};
    return "--out '" + outName + "' and --in '" + inName +
           "' are named for different devices: the device sent to answers on its own IN port";
}

std::optional<std::string> canonicalAddress(std::string_view text) {
    if (text.starts_with("hw:")) {
        auto parts = numbers(text.substr(3), ',');
        // Two numbers after "hw:" get subdevice 0 appended, so "hw:1,0" and "hw:1,0,0" both become
        // "hw:1,0,0".
        if (parts.size() == 2) parts.push_back(0);
        if (parts.size() == 3) return std::string("hw:").append(joined(parts, ','));
        return std::nullopt;
    }
    // Otherwise a client:port pair, with leading zeros dropped: "020:0" becomes "20:0", so
    // addresses compare by value.
    const auto parts = numbers(text, ':');
    if (parts.size() == 2) return joined(parts, ':');
    return std::nullopt;
}

PortChoice choosePort(const std::vector<std::string>& names,
                      const std::optional<std::string>& argument, int instance,
                      const std::string& kind, const std::string& option,
                      const std::vector<std::vector<std::string>>& addresses) {
    PortChoice choice;
    const int count = static_cast<int>(names.size());
    if (argument) {
        // An argument of digits is an index, even if some port were named like one.
        if (isIndex(*argument)) {
            const int index = std::stoi(*argument);
            // The index cannot be negative, since isIndex allows digits only; with 3 ports the
            // argument "3" is out of range and gets "(there are 3)".
            if (index < count)
                choice.index = index;
            else
                choice.error = "no " + kind + " port with index " + *argument + " (there are " +
                               std::to_string(count) + ")";
            return choice;
        }
        std::vector<int> named;
        for (int i = 0; i < count; ++i)
            if (names[static_cast<std::size_t>(i)] == *argument) named.push_back(i);
        // A name first: a port may be named like an address, never the reverse.
        const auto address = canonicalAddress(*argument);
        // The address lookup runs only when no port has the exact name. A port counts once even if
        // several of its addresses match.
        if (named.empty() && address) {
            // Ports past the end of the address list have no addresses and cannot match.
            for (int i = 0; i < count && i < static_cast<int>(addresses.size()); ++i)
                for (const auto& a : addresses[static_cast<std::size_t>(i)])
                    if (canonicalAddress(a) == address) {
                        named.push_back(i);
                        break;
                    }
            if (named.size() == 1)
                choice.index = named.front();
            else if (named.empty())
                choice.error = "no " + kind + " port has the address " + *address + " (see --list)";
            else
                choice.error = "several " + kind + " ports have the address " + *address + ": " +
                               listOf(names, named);
            return choice;
        }
        if (named.size() == 1)
            choice.index = named.front();
        else if (named.empty())
            choice.error = "no " + kind + " port is named '" + *argument + "'";
        else
            choice.error = "several " + kind + " ports are named '" + *argument +
                           "': " + listOf(names, named) + "; choose one by index with " + option;
        return choice;
    }
    // Without an argument the device's own names for the instance decide, and a port is chosen
    // only when it alone matches, never picked from several.
    const auto hits = app::matchingPorts(names, instance);
    if (hits.size() == 1) {
        choice.index = hits.front();
    } else if (hits.empty()) {
        choice.error = "no " + kind + " port has the device's name for instance " +
                       std::to_string(instance) + (count == 0 ? " (there are no ports)" : "") +
                       "; see --list, or choose one with " + option;
    } else {
        choice.error = "several " + kind + " ports have the device's name: " + listOf(names, hits) +
                       "; choose one with " + option;
    }
    return choice;
}

}  // namespace q4m::cli
