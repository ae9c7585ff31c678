// --report: the history files of one or more stations summed up for a line.
//
// A station is a machine: the runs whose host field names it, from any of
// the files (a line may keep a file per machine or point every machine at
// one); the runs of older lines, which have no host, count under their
// file's name. A unit is a device on a station's slot: the runs of one slot
// in time order up to and including the first that completed belong to one
// unit (a failed unit is run again where it sits until it passes), and runs
// after the last completed one are a unit that never passed.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace q4m::cli {

struct StationFigures {
    std::string station;  // empty for all stations together
    int runs = 0;
    int units = 0;
    int passed = 0;      // units whose last run completed
    int firstPass = 0;   // units whose first run completed
    int needsRerun = 0;  // units left with their flash half rewritten
    // Over completed runs, where the requests of their plan are known: the
    // requests sent again, and all sent (the plan's once, and those again).
    long long resent = 0;
    long long sent = 0;
    // Completed runs' times, nearest-rank: the smallest time at least p % of
    // them do not exceed. None without a completed run.
    std::optional<double> medianSeconds, p95Seconds;
    // Runs that did not complete: by their text ("cancelled" for a cancelled
    // run), and by slot (in all stations together led by the station).
    std::map<std::string, int> failuresByText;
    std::map<std::string, int> failuresBySlot;

    std::optional<double> yield() const;
    std::optional<double> firstPassYield() const;
    std::optional<double> retriesPerBlock() const;
};

struct HistoryReport {
    std::vector<StationFigures> stations;  // by name
    StationFigures all;
    int unreadLines = 0;  // neither a comment nor a run
};

// One history file: its name as given, and its text.
struct HistoryFile {
    std::string name;
    std::string text;
};
HistoryReport buildReport(const std::vector<HistoryFile>& files);

// The nearest-rank percentile p (0 < p <= 100) of values; none when empty.
std::optional<double> nearestRank(std::vector<double> values, double p);

// For people: a row of figures per station and one for all, then the
// failures by text and by slot. Each line ends in a line break.
std::string reportText(const HistoryReport& report);
// For programs: an object per station, then one for all (--json).
std::vector<nlohmann::json> reportObjects(const HistoryReport& report);

}  // namespace q4m::cli
