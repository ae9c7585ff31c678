// What the terminal tool says of finished runs: a device's outcome in words,
// its JSON result object, the lone run's closing lines and the table of
// --all. Texts come in the user's language where the string table has them
// (--json chooses English for the whole program).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/device.h"
#include "engine/engine.h"
#include "tools/cli/device_run.h"

namespace q4m::cli {

// The outcome in words: the window's text, or why the run never began or
// did not count.
std::string outcomeText(const DeviceOutcome& o);

// The line that follows a completed run when its flash was checked, or
// could not be: verified, not verified, or the blocks not proven. Empty
// when there is nothing to add (proven, or the proof off).
std::string checkText(const engine::RunResult& r);

// The fields of the result object of --json (without "event" and "device").
nlohmann::json resultObject(const DeviceOutcome& o);

// The one line after a lone device's run (without its line break); empty
// for a run that never began.
std::string summaryLine(const DeviceOutcome& o);

// The table after several devices' runs: a heading and a row per device,
// each line ending in a line break, every line at most width columns: the
// result is wrapped under its column (and port names cut, when long ones
// would leave it too narrow).
std::string summaryTable(const std::vector<DeviceOutcome>& outcomes, int width = 80);

// The line under the table: "2 of 3 completed".
std::string completedLine(const std::vector<DeviceOutcome>& outcomes);

}  // namespace q4m::cli
