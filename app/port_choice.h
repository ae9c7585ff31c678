// Which MIDI port marks the device: the names the updater looks for and the
// rule that picks one of the platform's ports by them. Pure functions, shared
// by the window and the command-line front end.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine/device.h"

namespace q4m::app {

// The three names wanted for this instance: withInstanceSuffix of each base name.
std::array<std::string, 3> wantedPortNames(int instance);

// True when name equals one of the wanted names exactly (whole text, case and
// every byte).
bool isWantedPortName(std::string_view name, int instance);

// Indices of all ports whose names are wanted, in list order.
std::vector<int> matchingPorts(const std::vector<std::string>& names, int instance);

// The preselected index: the last matching port, -1 when none matches.
int preselectPort(const std::vector<std::string>& names, int instance);

}  // namespace q4m::app
