// Texts more than one of the terminal tool's jobs says.
#pragma once

#include <string>

namespace q4m::cli {

// The program's name, as its errors lead with it and as the device lock
// names its holder.
inline constexpr const char* ProgramName = "q4m-updater-cli";

// An error on stderr, led by the program's name.
void printError(const std::string& text);

// The error when no device is found; noMidi: why the machine has no MIDI
// service, or empty.
std::string noDeviceText(const std::string& noMidi);

// --json: the summary when no device was found, the only line of such a run.
void writeNoDevice(const std::string& noMidi);

}  // namespace q4m::cli
