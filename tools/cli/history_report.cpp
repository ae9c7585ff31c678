/*
 * Sums history files into figures per station and for all. buildReport splits each file into
 * lines, parses them into runs tagged with a station, groups the runs by station and hands each
 * group to stationFigures, then adds the groups' counts into the overall figures. The overall time
 * percentiles are taken again over every completed run, since medians cannot be added. reportText
 * and reportObjects only read a built report, and give the same figures as an aligned table or as
 * one JSON object per station followed by one for all.
 */
#include "tools/cli/history_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/run_history.h"
#include "engine/flash_plan.h"

namespace q4m::cli {

namespace {

// None when there is nothing to divide by, so a station with no units or nothing sent shows "-" or
// null instead of dividing by zero.
std::optional<double> ratio(long long part, long long whole) {
    if (whole <= 0) return std::nullopt;
    return static_cast<double>(part) / static_cast<double>(whole);
}

// A parsed line with the station it counts under: its host, or its file's name when the host is
// "-".
struct Run {
    app::HistoryEntry entry;
    std::string station;
};

// The runs of one station, each slot's in time order, into its figures.
StationFigures stationFigures(const std::string& station, std::vector<const Run*> runs) {
    StationFigures f;
    f.station = station;
    // ended_utc sorts as text; a stable sort keeps a file's order within a second.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const Run* a, const Run* b) { return a->entry.ended < b->entry.ended; });
    // A slot's runs since its last completed one: how many, and whether the latest of them asked
    // for a rerun (each run overwrites the flag).
    struct Unit {
        int runs = 0;
        bool needsRerun = false;
    };
    std::map<std::string, Unit> open;  // by slot: the unit of runs not yet passed
    std::vector<double> times;
    for (const Run* run : runs) {
        const auto& e = run->entry;
        ++f.runs;
        // The subscript creates an empty unit on a slot's first run, and again on the first run
        // after a pass.
        Unit& unit = open[e.slot];
        ++unit.runs;
        unit.needsRerun = e.needsRerun == "yes";
        // For slot A with runs failed, completed, failed: the second run sees unit.runs 2, so
        // units and passed rise but firstPass does not, and the unit is closed; the third opens a
        // new unit that is still open after the loop, which gives units 2, passed 1, yield 50% and
        // first pass 0%.
        if (e.result == "completed") {
            ++f.units;
            ++f.passed;
            if (unit.runs == 1) ++f.firstPass;
            open.erase(e.slot);
            times.push_back(e.seconds);
            // The plan's request count is known only where the boot rows were written or skipped;
            // planRequests gives it for either case, and the resent requests are added on top, so
            // retriesPerBlock is resent over everything sent.
            if (e.bootRows == "written" || e.bootRows == "skipped") {
                f.resent += e.resent;
                f.sent += engine::planRequests(e.bootRows == "skipped") + e.resent;
            }
            continue;
        }
        // A cancelled run is grouped under "cancelled" whatever its text says.
        ++f.failuresByText[e.result == "cancelled" ? std::string("cancelled") : e.text];
        ++f.failuresBySlot[e.slot];
    }
    // Each slot still open ended without a pass and counts as a unit that never passed; it needs a
    // rerun only when its latest run said so.
    for (const auto& [slot, unit] : open) {
        ++f.units;
        if (unit.needsRerun) ++f.needsRerun;
    }
    // Only completed runs have times here, so a station with none gets no median and no p95.
    f.medianSeconds = nearestRank(times, 50);
    f.p95Seconds = nearestRank(times, 95);
    return f;
}

// A ratio as a percentage with one decimal: 0.5 gives "50.0%".
std::string percent(std::optional<double> value) {
    if (!value) return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", *value * 100);
    return text;
}

std::string number(std::optional<double> value, const char* format) {
    if (!value) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, *value);
    return text;
}

// None becomes JSON null rather than a number.
nlohmann::json orNull(std::optional<double> value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::optional<double> StationFigures::yield() const {
    return ratio(passed, units);
}

std::optional<double> StationFigures::firstPassYield() const {
    return ratio(firstPass, units);
}

std::optional<double> StationFigures::retriesPerBlock() const {
    return ratio(resent, sent);
}

// Sorts its own copy, takes rank ceil(p/100 × n) and clamps it into 1..n before indexing. For
// {3,1,2,4}, p 50 gives rank 2 and so the value 2; p 95 gives ceil(3.8) = 4 and so the value 4.
std::optional<double> nearestRank(std::vector<double> values, double p) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

HistoryReport buildReport(const std::vector<HistoryFile>& files) {
    HistoryReport report;
    std::vector<Run> runs;
    for (const HistoryFile& file : files) {
        std::size_t at = 0;
        while (at < file.text.size()) {
            // The last line needs no line break: a failed find is clamped to the text's end.
            const std::size_t end = std::min(file.text.find('\n', at), file.text.size());
            const std::string_view line(file.text.data() + at, end - at);
            at = end + 1;
            if (auto entry = app::parseHistoryLine(line)) {
                std::string station = entry->host != "-" ? entry->host : file.name;
                runs.push_back({std::move(*entry), std::move(station)});
            } else if (!line.empty() && line.front() != '#' && line != "\r") {
                ++report.unreadLines;
            }
        }
    }
    // Built only after every line is read, because pointers into runs would not survive the vector
    // growing.
    std::map<std::string, std::vector<const Run*>> byStation;
    for (const Run& run : runs) byStation[run.station].push_back(&run);
    std::vector<double> times;
    for (const auto& [station, stationRuns] : byStation) {
        StationFigures f = stationFigures(station, stationRuns);
        StationFigures& all = report.all;
        all.runs += f.runs;
        all.units += f.units;
        all.passed += f.passed;
        all.firstPass += f.firstPass;
        all.needsRerun += f.needsRerun;
        all.resent += f.resent;
        all.sent += f.sent;
        for (const auto& [text, n] : f.failuresByText) all.failuresByText[text] += n;
        // Keys in the overall slot map are led by the station, so the same slot name on two
        // stations stays apart.
        for (const auto& [slot, n] : f.failuresBySlot)
            all.failuresBySlot[station + ": " + slot] += n;
        // Percentiles cannot be summed, so the overall times are gathered again from each
        // station's completed runs.
        for (const Run* run : stationRuns)
            if (run->entry.result == "completed") times.push_back(run->entry.seconds);
        report.stations.push_back(std::move(f));
    }
    report.all.medianSeconds = nearestRank(times, 50);
    report.all.p95Seconds = nearestRank(times, 95);
    return report;
}

std::string reportText(const HistoryReport& report) {
    // The name column is as wide as the longest station name, and never narrower than the header's
    // seven letters.
    std::size_t width = 7;  // "station"
    for (const auto& s : report.stations) width = std::max(width, s.station.size());
    std::string text;
    char line[512];
    const int w = static_cast<int>(width);
    std::snprintf(line, sizeof line, "%-*s  %5s  %5s  %6s  %10s  %13s  %8s  %8s\n", w, "station",
                  "runs", "units", "yield", "first pass", "retries/block", "median s", "p95 s");
    text += line;
    auto row = [&](const std::string& name, const StationFigures& f) {
        std::snprintf(
            line, sizeof line, "%-*s  %5d  %5d  %6s  %10s  %13s  %8s  %8s\n", w, name.c_str(),
            f.runs, f.units, percent(f.yield()).c_str(), percent(f.firstPassYield()).c_str(),
            number(f.retriesPerBlock(), "%.4f").c_str(), number(f.medianSeconds, "%.3f").c_str(),
            number(f.p95Seconds, "%.3f").c_str());
        text += line;
    };
    for (const auto& s : report.stations) row(s.station, s);
    row("all", report.all);
    if (report.all.needsRerun > 0)
        text +=
            "units left needing the update run again: " + std::to_string(report.all.needsRerun) +
            "\n";
    // Every failed run adds to both failure maps, so the two lists are printed together or not at
    // all.
    if (!report.all.failuresByText.empty()) {
        text += "\nfailures by text:\n";
        for (const auto& [what, n] : report.all.failuresByText)
            text += "  " + std::to_string(n) + "  " + what + "\n";
        text += "failures by slot:\n";
        for (const auto& [slot, n] : report.all.failuresBySlot)
            text += "  " + std::to_string(n) + "  " + slot + "\n";
    }
    return text;
}

std::vector<nlohmann::json> reportObjects(const HistoryReport& report) {
    auto object = [](const StationFigures& f) {
        return nlohmann::json{{"event", "report"},
                              {"runs", f.runs},
                              {"units", f.units},
                              {"passed", f.passed},
                              {"first_pass", f.firstPass},
                              {"needs_rerun", f.needsRerun},
                              {"yield", orNull(f.yield())},
                              {"first_pass_yield", orNull(f.firstPassYield())},
                              {"resent", f.resent},
                              {"sent", f.sent},
                              {"retries_per_block", orNull(f.retriesPerBlock())},
                              {"median_seconds", orNull(f.medianSeconds)},
                              {"p95_seconds", orNull(f.p95Seconds)},
                              {"failures_by_text", f.failuresByText},
                              {"failures_by_slot", f.failuresBySlot}};
    };
    std::vector<nlohmann::json> objects;
    for (const auto& s : report.stations) {
        auto o = object(s);
        o["scope"] = "station";
        o["station"] = s.station;
        objects.push_back(std::move(o));
    }
    // Only the overall object carries the number of stations and the count of unread lines.
    auto all = object(report.all);
    all["scope"] = "all";
    all["stations"] = report.stations.size();
    all["unread_lines"] = report.unreadLines;
    objects.push_back(std::move(all));
    return objects;
}

}  // namespace q4m::cli
