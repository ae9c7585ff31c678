// The history of runs: its lines, where the file is, and appends from many
// copies at once.
#include "app/run_history.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/strings.h"
#include "q4m/version.h"
#include "tests/support/child_process.h"

namespace q4m::app {
namespace {

namespace fs = std::filesystem;
using Kind = engine::RunResult::Kind;

// Splits on tabs only, so an empty field between two tabs stays as "", but a trailing tab adds no
// empty field and an empty line gives no fields; callers strip the final newline first.
std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
    return fields;
}

TEST(RunHistoryLine, HasEveryFieldWithPlaceholdersAndNoStrayTabs) {
    RunRecord full;
    // A fixed instant in epoch seconds, so the first field must come out as the same UTC timestamp
    // with a Z suffix for all three cases.
    full.ended = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
    full.outPort = "VEXA Q Series (2)";
    full.inPort = "VEXA Q Series (2)";
    full.identity = engine::DeviceIdentity{0x3C, 0x00, 0x02, 0x0A};
    full.bootRowsSkipped = true;
    full.kind = Kind::Completed;
    full.text = "Version update completed.";
    full.duration = std::chrono::milliseconds(41250);
    full.resent = 3;
    // The tab inside the host must come out as a space ("station 3"); otherwise it would split
    // into a sixteenth field.
    full.host = "station\t3";
    full.simulated = true;
    full.version = "1.10.0";
    full.slot = "card 1";

    // Unset identity, empty in-port and unset boot-row state each print as "-", and the newline
    // inside the text becomes a space.
    RunRecord bare;  // cancelled before the device answered, odd port names
    bare.ended = full.ended;
    bare.outPort = "out\twith tab";
    bare.inPort = "";
    bare.kind = Kind::Cancelled;
    bare.text = "two\nlines";

    // Copied from bare, so it shares its ports and text; the expected line shows Kind::None
    // written as "failed".
    RunRecord none = bare;  // a worker that ended without setting a kind
    none.kind = Kind::None;
    // An explicit false, unlike bare's unset value, prints "written" rather than "-".
    none.bootRowsSkipped = false;
    none.needsRerun = true;

    // Holds a reference: full, bare and none outlive the array, so no record is copied per case.
    struct Case {
        const RunRecord& record;
        std::vector<std::string> fields;
    };
    // Set on full only, after bare and none were made, so their check field stays "-".
    full.check = "proven";
    const Case cases[] = {
        {full,
         {"2026-01-02T03:04:05Z", "VEXA Q Series (2)", "VEXA Q Series (2)", "3C00020A", "skipped",
          "completed", "41.250", "3", "Version update completed.", "proven", "station 3",
          "simulated", "1.10.0", "no", "card 1"}},
        {bare,
         {"2026-01-02T03:04:05Z", "out with tab", "-", "-", "-", "cancelled", "0.000", "0",
          "two lines", "-", "-", "real", "-", "no", "-"}},
        {none,
         {"2026-01-02T03:04:05Z", "out with tab", "-", "-", "written", "failed", "0.000", "0",
          "two lines", "-", "-", "real", "-", "yes", "-"}},
    };
    // Each line must end in its one and only newline; the find check proves the embedded "\n" in
    // bare's text was replaced.
    for (const auto& c : cases) {
        const std::string line = historyLine(c.record);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(fieldsOf(line.substr(0, line.size() - 1)), c.fields);
    }
    // The header names as many fields as a line has.
    const std::string header(HistoryHeader);
    // The field names sit on the header's last "# " line; dropping its final character and
    // splitting on tabs must give 15 names, matching a data line.
    const auto lastComment = header.rfind("# ");
    EXPECT_EQ(fieldsOf(header.substr(lastComment, header.size() - lastComment - 1)).size(), 15u);
}

// Lines of every release read back: the first's nine fields, the check
// field's ten, today's fifteen; the fields a line lacks read as "-".
TEST(RunHistoryLine, LinesOfOlderReleasesReadBack) {
    // The first release's layout: nine fields and no check field.
    const std::string nine =
        "2025-05-01T08:00:00Z\tVEXA Q Series\tVEXA Q Series\t3C000200\twritten\tfailed\t"
        "12.500\t4\tTime out error(2)";
    // Parsed with a trailing newline here and without one below, so both forms must be accepted.
    const auto old = parseHistoryLine(nine + "\n");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->result, "failed");
    EXPECT_EQ(old->seconds, 12.5);
    EXPECT_EQ(old->resent, 4);
    EXPECT_EQ(old->text, "Time out error(2)");
    // Every field past the ninth that the line lacks reads back as "-".
    for (const std::string* lacking :
         {&old->check, &old->host, &old->device, &old->version, &old->needsRerun, &old->slot})
        EXPECT_EQ(*lacking, "-");
    const auto ten = parseHistoryLine(nine + "\tproven");
    ASSERT_TRUE(ten);
    EXPECT_EQ(ten->check, "proven");
    EXPECT_EQ(ten->host, "-");

    // Ports and identity stay default; the round trip shows an unset simulated flag read back as
    // "real".
    RunRecord record;
    record.kind = Kind::Failed;
    record.text = "Transfer error occurred.";
    record.host = "station-3";
    record.version = "1.10.0";
    record.needsRerun = true;
    record.slot = "client 128";
    const auto now = parseHistoryLine(historyLine(record));
    ASSERT_TRUE(now);
    EXPECT_EQ(now->host, "station-3");
    EXPECT_EQ(now->device, "real");
    EXPECT_EQ(now->version, "1.10.0");
    EXPECT_EQ(now->needsRerun, "yes");
    EXPECT_EQ(now->slot, "client 128");

    // Empty input, a comment and a line of fewer than nine fields are all rejected rather than
    // parsed with placeholders.
    for (const char* notARun : {"", "# a comment", "only\tthree\tfields"})
        EXPECT_FALSE(parseHistoryLine(notARun)) << notARun;
}

// What a run's result becomes in its line: the text as the window showed it
// (a verification failure with its address), in English whatever the
// language chosen, and how the flash was checked.
TEST(RunHistoryLine, TextAndCheckFollowTheResult) {
    using engine::RunResult;
    using Proof = RunResult::Proof;
    using Verification = RunResult::Verification;
    // Builds a completed result; only its verification and proof vary between the first five
    // cases.
    auto completed = [](Verification verification, Proof proof) {
        RunResult r;
        r.kind = Kind::Completed;
        r.verification = verification;
        r.proof = proof;
        return r;
    };
    // A verify failure with an address: the line's text must read "Verification failed at address
    // 0x23010." and its check "failed".
    RunResult differs;
    differs.fail(engine::StringId::VerifyFailed);
    differs.failedAt = 0x23010;
    RunResult timedOut;
    timedOut.fail(engine::StringId::TimeOutBlock);
    RunResult cancelled;
    cancelled.kind = Kind::Cancelled;
    // Stopped once the device had begun rewriting: it needs the run again.
    RunResult cancelledRewriting = cancelled;
    // Copied after cancelled is built, so plain cancelled keeps rewriting unset and needsRerun
    // "no".
    cancelledRewriting.rewriting = true;
    RunResult timedOutRewriting = timedOut;
    timedOutRewriting.rewriting = true;
    RunResult completedRewriting = completed(Verification::NotAsked, Proof::Proven);
    completedRewriting.rewriting = true;
    // Set after the copies above; a verification failure while rewriting needs the run again,
    // while completedRewriting shows that finishing clears the need.
    differs.rewriting = true;
    struct Case {
        const char* name;
        RunResult result;
        // needsRerun defaults to "no", so only cases that name a fifth string expect "yes" or
        // spell out "no".
        const char *kind, *text, *check, *needsRerun = "no";
    };
    const Case cases[] = {
        {"completed", completed(Verification::NotAsked, Proof::Proven), "completed",
         "Version update completed.", "proven"},
        {"no proof asked", completed(Verification::NotAsked, Proof::Off), "completed",
         "Version update completed.", "off"},
        {"not proven", completed(Verification::NotAsked, Proof::NotProven), "completed",
         "Version update completed.", "not-proven"},
        {"verified", completed(Verification::Verified, Proof::Proven), "completed",
         "Version update completed.", "verified"},
        {"not verified", completed(Verification::NotVerified, Proof::NotProven), "completed",
         "Version update completed.", "not-verified"},
        {"verification failed", differs, "failed", "Verification failed at address 0x23010.",
         "failed", "yes"},
        {"other failure", timedOut, "failed", "Time out error(2)", "-"},
        {"cancelled", cancelled, "cancelled", "-", "-"},
        {"failed rewriting", timedOutRewriting, "failed", "Time out error(2)", "-", "yes"},
        {"cancelled rewriting", cancelledRewriting, "cancelled", "-", "-", "yes"},
        {"completed after rewriting", completedRewriting, "completed", "Version update completed.",
         "proven", "no"},
    };
    // Japanese is chosen so that English texts in the lines prove the history ignores the UI
    // language.
    engine::setLanguage(engine::Language::Japanese);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line =
            historyLine(runRecord(c.result, "VEXA Q Series", "VEXA Q Series", {}));
        // Field indexes after stripping the newline: 5 result, 8 text, 9 check, 12 version, 13
        // needsRerun.
        const auto fields = fieldsOf(line.substr(0, line.size() - 1));
        ASSERT_EQ(fields.size(), 15u) << line;
        EXPECT_EQ(fields[5], c.kind);
        EXPECT_EQ(fields[8], c.text);
        EXPECT_EQ(fields[9], c.check);
        EXPECT_EQ(fields[12], q4m::Version);
        EXPECT_EQ(fields[13], c.needsRerun);
    }
    engine::setLanguage(engine::Language::English);
}

#ifndef _WIN32
// Each Variable saves its old value on construction and restores or unsets it on destruction, so
// the test leaves the environment as it found it.
TEST(RunHistoryFile, LivesWhereTheEnvironmentSays) {
    struct Variable {
        const char* name;
        std::optional<std::string> old;
        explicit Variable(const char* n) : name(n) {
            if (const char* v = std::getenv(n)) old = v;
        }
        ~Variable() { old ? ::setenv(name, old->c_str(), 1) : ::unsetenv(name); }
        void set(const char* value) { value ? ::setenv(name, value, 1) : ::unsetenv(name); }
    } file("Q4M_HISTORY_FILE"), state("XDG_STATE_HOME"), home("HOME");
    struct Case {
        const char *file, *state, *home, *path;
    };
    // Q4M_HISTORY_FILE wins unless empty; an absolute XDG_STATE_HOME comes next; a relative one is
    // ignored in favour of HOME/.local/state; with none set the path is empty.
    const Case cases[] = {
        {"/x/h.log", "/s", "/h", "/x/h.log"},
        {nullptr, "/s", "/h", "/s/q4m-updater/history.log"},
        {"", "/s", "/h", "/s/q4m-updater/history.log"},
        {nullptr, nullptr, "/h", "/h/.local/state/q4m-updater/history.log"},
        {nullptr, "relative", "/h", "/h/.local/state/q4m-updater/history.log"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        // A nullptr in a case unsets the variable instead of setting it to an empty string.
        file.set(c.file);
        state.set(c.state);
        home.set(c.home);
        EXPECT_EQ(historyFilePath(), c.path);
    }
}
#endif

// Twenty copies append at once, lines longer than any stdio buffer: each
// line lands whole, and the header once, first.
TEST(RunHistoryFile, AppendsFromManyAtOnceStayWhole) {
    // The "new" folder does not exist yet, so appending must create the history file's parent
    // folders.
    const fs::path dir = test::makeTempDirectory("q4m-history");
    ASSERT_FALSE(dir.empty());
    const std::string file = (dir / "new" / "history.log").string();
    // 20 writers by 10 lines gives 200 lines, each over 9000 bytes.
    constexpr int Writers = 20, Lines = 10;
    std::vector<std::thread> writers;
    for (int w = 0; w < Writers; ++w)
        writers.emplace_back([&file, w] {
            for (int i = 0; i < Lines; ++i) {
                // Writer w fills its line with the letter 'a'+w (a through t), so any interleaving
                // shows up as a wrong letter or a wrong field count.
                const std::string line =
                    std::to_string(w) + "\t" + std::string(9000, static_cast<char>('a' + w)) + "\n";
                // An empty string from appendHistoryLine means the append succeeded.
                EXPECT_EQ(appendHistoryLine(file, line), "");
            }
        });
    for (auto& t : writers) t.join();

    std::ifstream in(file, std::ios::binary);
    std::vector<int> perWriter(Writers, 0);
    int comments = 0;
    std::string first, commentLines;
    for (std::string line; std::getline(in, line);) {
        // Keeps the file's very first line, whatever it is, to check where the header landed.
        if (first.empty()) first = line;
        if (line.starts_with("#")) {
            ++comments;
            commentLines += line + '\n';
            continue;
        }
        const auto fields = fieldsOf(line);
        ASSERT_EQ(fields.size(), 2u);
        const int w = std::stoi(fields[0]);
        ASSERT_TRUE(w >= 0 && w < Writers);
        EXPECT_EQ(fields[1], std::string(9000, static_cast<char>('a' + w)));
        ++perWriter[static_cast<std::size_t>(w)];
    }
    EXPECT_EQ(perWriter, std::vector<int>(Writers, Lines));
    // The header has two comment lines; exactly two in all means only one of the twenty concurrent
    // first writers wrote it.
    EXPECT_EQ(comments, 2) << commentLines;
    EXPECT_TRUE(first.starts_with("# ")) << "a new file starts with its header";
    in.close();  // Windows removes no open file
    fs::remove_all(dir);
}

TEST(RunHistoryFile, AnImpossiblePlaceIsAnErrorNotAThrow) {
    const fs::path dir = test::makeTempDirectory("q4m-history");
    ASSERT_FALSE(dir.empty());
    // A regular file named plain stands where a folder is needed, so plain/history.log cannot be
    // created.
    std::ofstream(dir / "plain") << "a file, not a folder";
    const std::string why = appendHistoryLine((dir / "plain" / "history.log").string(), "x\n");
    // The failure comes back as a message naming the blocking path, not as an exception.
    EXPECT_NE(why.find("plain"), std::string::npos) << why;
    // An empty path is refused with a message as well.
    EXPECT_FALSE(appendHistoryLine("", "x\n").empty());
    fs::remove_all(dir);
}

}  // namespace
}  // namespace q4m::app
