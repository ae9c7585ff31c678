// --report over three small history files of known contents: one station's
// own file, a file two stations share, and a file of older releases' lines
// (no host: it is its own station). Every figure is known in advance.
#include "tools/cli/history_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "engine/flash_plan.h"
#include "tests/support/child_process.h"

namespace q4m::cli {
namespace {

// A line of today's fifteen fields.
std::string run(const std::string& ended, const std::string& host, const std::string& slot,
                const std::string& result, const std::string& bootRows, const std::string& seconds,
                int resent, const std::string& text, const std::string& needsRerun) {
    // Every line shares the fixed ports, identity, check "proven", device "real" and version
    // 1.10.0. Only the arguments vary, placed in the Header's field order: ended, ports, identity,
    // boot_rows, result, seconds, resent, text, check, host, device, version, needs_rerun, slot.
    return ended + "\tVEXA Q Series\tVEXA Q Series\t3C000200\t" + bootRows + "\t" + result + "\t" +
           seconds + "\t" + std::to_string(resent) + "\t" + text + "\tproven\t" + host +
           "\treal\t1.10.0\t" + needsRerun + "\t" + slot + "\n";
}

// Both header lines start with "#", and the report still counts no unread lines. That shows
// comment lines are skipped, not miscounted.
const std::string Header =
    "# q4m-updater history: one update run a line, fields separated by tabs\n"
    "# ended_utc\tout_port\tin_port\tidentity\tboot_rows\tresult\tseconds\tresent\ttext\tcheck"
    "\thost\tdevice\tversion\tneeds_rerun\tslot\n";
const std::string Done = "Version update completed.";

// line-1: card 1 passes twice at the first run; card 2 passes at the second.
const std::string LineOne = Header +
                            run("2026-03-02T08:00:00Z", "line-1", "card 1", "completed", "written",
                                "40.000", 2, Done, "no") +
                            run("2026-03-02T08:01:00Z", "line-1", "card 2", "failed", "written",
                                "10.000", 5, "Time out error(2)", "yes") +
                            run("2026-03-02T08:02:00Z", "line-1", "card 2", "completed", "written",
                                "44.000", 0, Done, "no") +
                            run("2026-03-02T08:03:00Z", "line-1", "card 1", "completed", "skipped",
                                "30.000", 1, Done, "no");
// Two stations in one file, their lines interleaved: line-2 never passes its
// unit and leaves it half rewritten; line-3 passes one at once.
const std::string Shared = Header +
                           run("2026-03-02T09:00:00Z", "line-2", "card 1", "cancelled", "written",
                               "5.000", 0, "-", "yes") +
                           run("2026-03-02T09:02:00Z", "line-3", "client 128", "completed",
                               "written", "50.000", 0, Done, "no") +
                           run("2026-03-02T09:05:00Z", "line-2", "card 1", "failed", "written",
                               "8.000", 0, "Transfer error occurred.", "yes");
// The first release's nine fields, then the check field's ten.
const std::string Older =
    "# q4m-updater history: one update run a line, fields separated by tabs\n"
    "2026-03-01T07:00:00Z\tVEXA Q Series\tVEXA Q Series\t3C000200\twritten\tcompleted\t60.000\t4\t"
    "Version update completed.\n"
    "2026-03-01T07:10:00Z\tVEXA Q Series\tVEXA Q Series\t3C000200\twritten\tfailed\t3.000\t0\t"
    "Time out error(1)\t-\n"
    "2026-03-01T07:20:00Z\tVEXA Q Series\tVEXA Q Series\t3C000200\twritten\tcompleted\t62.000\t0\t"
    "Version update completed.\tproven\n";

// Older has no host field, so its station takes the file's name: "old.log" here, and the full path
// when the program reads it.
std::vector<HistoryFile> files() {
    return {{"a.log", LineOne}, {"b.log", Shared}, {"old.log", Older}};
}

TEST(HistoryReport, FiguresPerStationAndInAll) {
    // Blocks sent are the plan's requests (with or without the boot rows) and
    // those sent again, over completed runs.
    ASSERT_EQ(engine::planRequests(false), 189);
    // A run whose boot rows were "skipped" needs 153 requests, and one that wrote them needs 189.
    // line-1's sent figure is therefore 189 + 189 + 153 from its completed runs, plus 2 + 0 + 1
    // resent, giving 534. The failed run's 5 resent blocks count nowhere.
    ASSERT_EQ(engine::planRequests(true), 153);
    const HistoryReport report = buildReport(files());
    struct Expected {
        std::string station;
        int runs, units, passed, firstPass, needsRerun;
        long long resent, sent;
        std::optional<double> median, p95;
        std::map<std::string, int> byText, bySlot;
    };
    // A unit is one slot's runs up to the run that passes. line-1's card 1 passes twice, so it
    // makes two units. old.log's runs, with no slot, make a unit on its first line and another
    // when its failure is followed by a pass. Seconds come from completed runs only. For line-1
    // that is 30, 40, 44, giving a median of rank 2 = 40 and a p95 of rank 3 = 44. The "all" row's
    // median, over 30, 40, 44, 50, 60, 62, is rank 3 = 44.
    const Expected expected[] = {
        {"line-1", 4, 3, 3, 2, 0, 3, 534, 40.0, 44.0, {{"Time out error(2)", 1}}, {{"card 2", 1}}},
        {"line-2",
         2,
         1,
         0,
         0,
         1,
         0,
         0,
         std::nullopt,
         std::nullopt,
         {{"Transfer error occurred.", 1}, {"cancelled", 1}},
         {{"card 1", 2}}},
        {"line-3", 1, 1, 1, 1, 0, 0, 189, 50.0, 50.0, {}, {}},
        {"old.log", 3, 2, 2, 1, 0, 4, 382, 60.0, 62.0, {{"Time out error(1)", 1}}, {{"-", 1}}},
        {"",
         10,
         7,
         6,
         4,
         1,
         7,
         1105,
         44.0,
         62.0,
         {{"Time out error(2)", 1},
          {"Transfer error occurred.", 1},
          {"cancelled", 1},
          {"Time out error(1)", 1}},
         {{"line-1: card 2", 1}, {"line-2: card 1", 2}, {"old.log: -", 1}}},
    };
    // The four stations are followed by report.all. The loop reads that last expected row from all
    // rather than from the vector.
    ASSERT_EQ(report.stations.size(), 4u);
    EXPECT_EQ(report.unreadLines, 0);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Expected& e = expected[i];
        const StationFigures& f = i < report.stations.size() ? report.stations[i] : report.all;
        SCOPED_TRACE(e.station.empty() ? "all" : e.station);
        EXPECT_EQ(f.station, e.station);
        EXPECT_EQ(f.runs, e.runs);
        EXPECT_EQ(f.units, e.units);
        EXPECT_EQ(f.passed, e.passed);
        EXPECT_EQ(f.firstPass, e.firstPass);
        EXPECT_EQ(f.needsRerun, e.needsRerun);
        EXPECT_EQ(f.resent, e.resent);
        EXPECT_EQ(f.sent, e.sent);
        EXPECT_EQ(f.medianSeconds, e.median);
        EXPECT_EQ(f.p95Seconds, e.p95);
        EXPECT_EQ(f.failuresByText, e.byText);
        EXPECT_EQ(f.failuresBySlot, e.bySlot);
    }
    // Yield is passed over units, and first-pass yield is firstPass over units. Retries per block
    // is resent over sent, so 7 / 1105 for all.
    EXPECT_DOUBLE_EQ(*report.all.yield(), 6.0 / 7);
    EXPECT_DOUBLE_EQ(*report.all.firstPassYield(), 4.0 / 7);
    EXPECT_DOUBLE_EQ(*report.all.retriesPerBlock(), 7.0 / 1105);
    // line-2 has no completed run, so it sent 0 blocks. Its ratio is left empty rather than
    // divided by zero.
    EXPECT_FALSE(report.stations[1].retriesPerBlock());
}

// Nearest rank: the smallest value with at least p % of them at or below it.
TEST(HistoryReport, PercentilesAreNearestRank) {
    // Nearest rank takes the ceil(p/100 × n)-th smallest value. For 20 values at 95 that is rank
    // 19, giving 19. For 21 values it is ceil(19.95) = 20, giving 20. An empty list yields no
    // value.
    const struct {
        std::vector<double> values;
        double p;
        std::optional<double> expected;
    } cases[] = {
        {{}, 50, std::nullopt},
        {{7}, 95, 7},
        {{3, 1, 2, 4}, 50, 2},  // the lower middle of an even count: no mean of two
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 95, 19},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, 95, 20},
    };
    for (const auto& c : cases) EXPECT_EQ(nearestRank(c.values, c.p), c.expected);
}

#ifdef Q4M_CLI_PATH
// The program over the files: the table for people, the same figures as
// JSON lines; a file that is missing is bad usage, before anything is read.
TEST(HistoryReport, TheProgramPrintsTheTableAndJson) {
    const std::string dir = test::makeTempDirectory("q4m-report");
    ASSERT_FALSE(dir.empty());
    std::vector<std::string> paths;
    for (const auto& f : files()) {
        paths.push_back((std::filesystem::path(dir) / f.name).string());
        // Binary mode writes the "\n" line ends unchanged on every platform.
        std::ofstream(paths.back(), std::ios::binary) << f.text;
    }
    // Runs the real program with a 60-second limit and returns its exit status with its standard
    // output.
    auto runCli = [](std::vector<std::string> args) {
        test::ChildProcess cli(Q4M_CLI_PATH, args);
        const int status = cli.finish(std::chrono::seconds(60));
        return std::pair(status, cli.out());
    };
    std::vector<std::string> args{"--report"};
    args.insert(args.end(), paths.begin(), paths.end());
    const auto [status, table] = runCli(args);
    EXPECT_EQ(status, 0);
    // Rows as their words, by station.
    std::map<std::string, std::vector<std::string>> rows;
    std::istringstream lines(table);
    // The table ends at the first blank line, and the per-slot failure lines follow it. Each row
    // is keyed by its first word, so the header row sits under "station" and the closing line
    // under "units".
    for (std::string line; std::getline(lines, line) && !line.empty();) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string word; words >> word;) row.push_back(word);
        rows[row.at(0)] = {row.begin() + 1, row.end()};
    }
    // The rounded figures follow from the counts. line-1 has 3 / 534 = 0.0056, old.log has 4 / 382
    // = 0.0105 and all has 7 / 1105 = 0.0063. line-2's figures print as "-" because it has no
    // completed run.
    const std::map<std::string, std::vector<std::string>> expected{
        {"station",
         {"runs", "units", "yield", "first", "pass", "retries/block", "median", "s", "p95", "s"}},
        {"line-1", {"4", "3", "100.0%", "66.7%", "0.0056", "40.000", "44.000"}},
        {"line-2", {"2", "1", "0.0%", "0.0%", "-", "-", "-"}},
        {"line-3", {"1", "1", "100.0%", "100.0%", "0.0000", "50.000", "50.000"}},
        {paths[2], {"3", "2", "100.0%", "50.0%", "0.0105", "60.000", "62.000"}},
        {"all", {"10", "7", "85.7%", "57.1%", "0.0063", "44.000", "62.000"}},
        {"units", {"left", "needing", "the", "update", "run", "again:", "1"}},
    };
    EXPECT_EQ(rows, expected) << table;
    // The failure list gives the count, then the slot named as "station: slot".
    EXPECT_NE(table.find("\n  2  line-2: card 1\n"), std::string::npos) << table;

    args.push_back("--json");
    const auto [jsonStatus, json] = runCli(args);
    EXPECT_EQ(jsonStatus, 0);
    std::istringstream objects(json);
    std::vector<nlohmann::json> read;
    for (std::string line; std::getline(objects, line);)
        read.push_back(nlohmann::json::parse(line));
    // JSON output is one object per line: the four stations first, then the one for all, which
    // carries "scope" instead of a station.
    ASSERT_EQ(read.size(), 5u);
    std::map<std::string, nlohmann::json> stations;
    for (std::size_t i = 0; i + 1 < read.size(); ++i) stations[read[i]["station"]] = read[i];
    EXPECT_EQ(stations.size(), 4u);
    EXPECT_EQ(stations[paths[2]]["units"], 2);
    // A figure with no value, such as line-2's median, is written as JSON null.
    EXPECT_TRUE(stations["line-2"]["median_seconds"].is_null());
    const auto& all = read[4];
    EXPECT_EQ(all["scope"], "all");
    EXPECT_EQ(all["units"], 7);
    EXPECT_DOUBLE_EQ(all["first_pass_yield"].get<double>(), 4.0 / 7);
    EXPECT_EQ(all["p95_seconds"], 62.0);
    EXPECT_EQ(all["failures_by_text"]["cancelled"], 1);

    // One path does not exist, so the program exits with status 2, the bad-usage status, even
    // though the first file is readable.
    EXPECT_EQ(
        runCli({"--report", paths[0], (std::filesystem::path(dir) / "none.log").string()}).first,
        2);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
#endif

}  // namespace
}  // namespace q4m::cli
