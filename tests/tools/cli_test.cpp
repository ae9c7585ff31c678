// q4m-updater-cli: whole runs of the built program against the simulated
// device (exit statuses, flash contents, traces, signals), and its pieces
// (trace writer, terminal view, port choice) directly.
#include <gtest/gtest.h>
#include <signal.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/run_history.h"
#include "engine/codec.h"
#include "engine/flash_plan.h"
#include "engine/images.h"
#include "engine/read_back.h"
#include "sim/flash_file.h"
#include "tests/support/child_process.h"
#include "tests/support/history_records.h"
#include "tests/support/sweep_stride.h"
#include "tools/cli/device_runs.h"
#include "tools/cli/port_select.h"
#include "tools/cli/progress_text.h"
#include "tools/cli/run_report.h"
#include "tools/cli/signal_watcher.h"
#include "tools/cli/terminal_view.h"
#include "tools/cli/trace_writer.h"
#include "tools/common/sim_options.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/wide_text.h"
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using q4m::cli::TraceRecord;

// Said after a cancel once the device has begun rewriting its flash.
constexpr const char* NeedsRerun =
    "The device needs the update run again to the end before it works.";
constexpr auto Deadline = 120s;               // generous: sanitizer builds on a loaded machine
constexpr const char* FastFailures = "0.02";  // time scale for runs that must time out

// The built program, run with arguments; both output streams collected.
class Child {
  public:
    explicit Child(const std::vector<std::string>& args, const char* program = Q4M_CLI_PATH)
        : process_(program, args) {
        if (!process_.started()) throw std::runtime_error(std::string("cannot start ") + program);
    }

    // Reads until stdout holds text; false at end of output or deadline.
    bool waitForOutput(const std::string& text) {
        const bool found = process_.waitForOutput(text, Deadline);
        collect();
        return found;
    }
    long pid() const { return process_.processId(); }
    void signal(int sig) {
#ifndef _WIN32
        if (sig != SIGINT && sig != SIGTERM) {
            ::kill(static_cast<pid_t>(process_.processId()), sig);
            return;
        }
#endif
        process_.stop(sig == SIGINT ? q4m::test::ChildProcess::Stop::Interrupt
                                    : q4m::test::ChildProcess::Stop::Terminate);
    }
#ifndef _WIN32
    // Waits until the program blocks SIGINT and SIGTERM (it has taken them
    // over); false if it ends without, or the deadline passes. An ended but
    // unreaped program still shows the mask it ended with.
    bool waitForSignalsBlocked() {
        const auto until = std::chrono::steady_clock::now() + Deadline;
        const unsigned long long wanted = 1ull << (SIGINT - 1) | 1ull << (SIGTERM - 1);
        while (std::chrono::steady_clock::now() < until) {
            std::ifstream status("/proc/" + std::to_string(process_.processId()) + "/status");
            if (!status) return false;
            bool ended = false;
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("State:", 0) == 0) ended = line.find('Z') != std::string::npos;
                if (line.rfind("SigBlk:", 0) == 0 &&
                    (std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted)
                    return true;
            }
            if (ended) return false;
            std::this_thread::sleep_for(50us);
        }
        return false;
    }
#endif
    // Ends the program outright, as SIGKILL or a crash would.
    void kill() {
        process_.kill();
    }
    // Reads to the end of both streams and returns the exit status (-1: killed).
    int finish() {
        const int status = process_.finish(Deadline);
        collect();
        return status;
    }

    std::string out, err;

  private:
    void collect() {
        out = process_.out();
        err = process_.err();
    }
    q4m::test::ChildProcess process_;
};

struct CliResult {
    int status;
    std::string out, err;
};

// Sets (or with nullptr removes) a variable the programs started later inherit.
void setEnvironment(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
#endif
}

// A variable set for one test, as it was afterwards.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setEnvironment(name, value);
    }
    ~ScopedEnvironment() { setEnvironment(name_.c_str(), old_ ? old_->c_str() : nullptr); }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Every run of the program records itself in a history file: the tests' go to
// a folder of this test process, never to the user's own.
class PrivateHistory : public ::testing::Environment {
  public:
    void SetUp() override {
        dir_ = q4m::test::makeTempDirectory("q4m-cli-history");
        ASSERT_FALSE(dir_.empty());
        setEnvironment("Q4M_HISTORY_FILE", (fs::path(dir_) / "history.log").string().c_str());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

  private:
    std::string dir_;
};
const auto* const privateHistory = ::testing::AddGlobalTestEnvironment(new PrivateHistory);

CliResult runCli(const std::vector<std::string>& args) {
    Child child(args);
    const int status = child.finish();
    return {status, child.out, child.err};
}

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<TraceRecord> readTrace(const fs::path& path) {
    std::ifstream in(path);
    std::vector<TraceRecord> records;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        auto record = q4m::cli::parseTraceLine(line);
        EXPECT_TRUE(record) << "malformed trace line: " << line.substr(0, 80);
        if (record) records.push_back(std::move(*record));
    }
    return records;
}

q4m::engine::FirmwareImage image(int id) {
    const auto found = q4m::engine::findImage(id);
    EXPECT_TRUE(found) << "image " << id;
    return found.value_or(q4m::engine::FirmwareImage{nullptr, 0});
}

// The flash after a complete update of a fresh (all 0xFF) device.
Bytes expectedFlash() {
    Bytes flash(1 << 20, 0xFF);
    for (const auto& [id, address] :
         {std::pair{142, 0x0u}, {133, 0x23000u}, {129, 0x40000u}, {139, 0xDF000u}}) {
        const auto img = image(id);
        std::copy(img.bytes, img.bytes + img.size, flash.begin() + address);
    }
    return flash;
}

// A simulated device's flash before any update: erased, with its boot stamp.
Bytes freshFlash() {
    Bytes flash(1 << 20, 0xFF);
    const std::string stamp = "0.90";
    std::copy(stamp.begin(), stamp.end(), flash.begin() + 0x22FFC);
    return flash;
}

class CliRun : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string made = q4m::test::makeTempDirectory("q4m-cli");
        ASSERT_FALSE(made.empty());
        dir_ = made;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// The rows of the table after --all, each with the lines its result was
// wrapped onto joined again.
std::vector<std::string> tableRows(const std::string& out) {
    std::istringstream lines(out);
    std::vector<std::string> rows;
    bool inRow = false;
    for (std::string line; std::getline(lines, line);) {
        if (inRow && line.starts_with(" ")) {
            rows.back() += " " + line.substr(line.find_first_not_of(' '));
            continue;
        }
        inRow = line.find("VEXA Q Series") != std::string::npos && !line.starts_with("[");
        if (inRow) rows.push_back(line);
    }
    return rows;
}

// One request as the trace shows it, for comparing order with the plan.
std::string describe(const Bytes& m) {
    using q4m::engine::getSeptet14;
    using q4m::engine::getSeptet32;
    if (m.size() == 6 && m[1] == 0x7E && m[3] == 0x06 && m[4] == 0x01) return "identity";
    if (m.size() < 6 || m[1] != 0x7D) return "other";
    char text[64];
    switch (m[4]) {
        case 0x01:
            return "begin";
        case 0x04:
            return "end";
        case 0x60:
            std::snprintf(text, sizeof text, "read %X %X", getSeptet32(&m[6]), getSeptet32(&m[11]));
            return text;
        case 0x0A:
            std::snprintf(text, sizeof text, "erase %X %X", getSeptet32(&m[5]),
                          getSeptet32(&m[10]));
            return text;
        case 0x02:
            std::snprintf(text, sizeof text, "write %X %X", getSeptet32(&m[5]),
                          getSeptet14(&m[10]));
            return text;
    }
    return "other";
}

// What the host must send to a device whose boot stamp differs from image 142's.
// The requests of a clean run, with the landing proof's reads or without.
std::vector<std::string> expectedRequests(bool proof = true) {
    std::vector<std::string> requests{"identity", "begin", "read 22FFC 4"};
    char text[64];
    for (const auto& step : q4m::engine::FlashPlan) {
        if (step.kind == q4m::engine::StepKind::Erase) {
            std::snprintf(text, sizeof text, "erase %X %X", step.address, step.size);
            requests.push_back(text);
            continue;
        }
        const std::uint32_t total = step.size ? step.size : image(step.imageId).size;
        for (std::uint32_t offset = 0; offset < total; offset += 4096) {
            std::snprintf(text, sizeof text, "write %X %X", step.address + offset,
                          std::min<std::uint32_t>(4096, total - offset));
            requests.push_back(text);
        }
    }
    // The landing proof's reads, every write row's in plan order, then the end.
    for (const auto& step : q4m::engine::FlashPlan) {
        if (!proof || step.kind != q4m::engine::StepKind::Write) continue;
        const auto bytes = q4m::engine::rowBytes(step);
        for (const auto& span : q4m::engine::proofSpans(bytes)) {
            std::snprintf(text, sizeof text, "read %X %X", step.address + span.offset, span.length);
            requests.push_back(text);
        }
    }
    requests.push_back("end");
    return requests;
}

TEST_F(CliRun, SimulatedUpdateWritesTheFlashMapAndTracesEveryMessageInPlanOrder) {
    const CliResult run =
        runCli({"--simulate", "--trace", path("trace.txt"), "--sim-flash-out", path("flash.bin")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Version update completed."), std::string::npos);
    EXPECT_LT(std::count(run.out.begin(), run.out.end(), '\n'), 60) << "one line per block?";
    EXPECT_TRUE(readFile(path("flash.bin")) == expectedFlash());

    const auto records = readTrace(path("trace.txt"));
    std::vector<std::string> requests;
    const Bytes* previous = nullptr;
    int inbound = 0;
    double lastMs = 0;
    for (const auto& r : records) {
        EXPECT_GE(r.ms, lastMs);
        lastMs = r.ms;
        if (!r.outbound) {
            ++inbound;
            continue;
        }
        // A block sent again after a slow reply is the same message twice.
        if (previous && *previous == r.bytes) continue;
        previous = &r.bytes;
        requests.push_back(describe(r.bytes));

        if (r.bytes[4] != 0x02) continue;
        const auto& m = r.bytes;
        const auto address = q4m::engine::getSeptet32(&m[5]);
        const auto length = q4m::engine::getSeptet14(&m[10]);
        const auto packed = static_cast<std::int32_t>(m.size()) - 12 - 6;
        Bytes data(static_cast<std::size_t>(q4m::engine::unpackedLength(packed)));
        ASSERT_GE(q4m::engine::unpackBytes(data.data(), &m[12], packed), length);
        EXPECT_EQ(q4m::engine::dataCrc(data.data(), static_cast<std::uint32_t>(length)),
                  q4m::engine::getSeptet32(&m[m.size() - 6]))
            << "block at " << std::hex << address;
        const Bytes expected = expectedFlash();
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + length, expected.begin() + address))
            << "block at " << std::hex << address;
    }
    EXPECT_EQ(requests, expectedRequests());
    EXPECT_GE(inbound, static_cast<int>(requests.size())) << "every request is answered";
}

// --no-proof: the procedure's messages, nothing more,
// whatever the device answers; the history says that no proof was asked for.
TEST_F(CliRun, NoProofSendsOnlyTheProceduresMessages) {
    for (const char* reads : {"any", "stamp-only"}) {
        SCOPED_TRACE(reads);
        const std::string history = path(std::string("history-") + reads + ".log");
        const ScopedEnvironment file("Q4M_HISTORY_FILE", history.c_str());
        const CliResult run = runCli({"--simulate", "--no-proof", "--sim-reads", reads, "--trace",
                                      path("trace.txt"), "--sim-flash-out", path("flash.bin")});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.find("not proven"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(", proof off."), std::string::npos) << run.out;
        std::vector<std::string> requests;
        const Bytes* previous = nullptr;
        for (const auto& r : readTrace(path("trace.txt"))) {
            if (!r.outbound || (previous && *previous == r.bytes)) continue;
            previous = &r.bytes;
            requests.push_back(describe(r.bytes));
        }
        EXPECT_EQ(requests, expectedRequests(false));
        EXPECT_TRUE(readFile(path("flash.bin")) == expectedFlash());
        const Bytes bytes = readFile(history);
        const auto rows = q4m::test::historyRecords(std::string(bytes.begin(), bytes.end()));
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_GE(rows[0].size(), 10u);
        EXPECT_EQ(rows[0][9], "off");  // check
    }
}

TEST_F(CliRun, FailedUpdatesExitOneWithTheReasonOnStderr) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* text;
    };
    const std::vector<Case> cases{
        {"power cut during the first image", {"--sim-power-cut", "40"}, "Time out error(2)"},
        {"not in update mode",
         {"--sim-not-in-update-mode"},
         "Please use the firmware update mode."},
        {"unknown identity", {"--sim-identity", "3C000300"}, "Illegal device connected."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--simulate", "--time-scale", FastFailures};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliResult run = runCli(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find(c.text), std::string::npos) << "errors go to stderr";
    }
}

// The cable pulled mid-flash, at the product's limits: the first send that
// fails ends the run with the block's time-out text, at once. Waiting out the
// limits instead would show as the block sent again and again, every send
// failing.
TEST_F(CliRun, AnUnpluggedDeviceEndsTheRunAtItsFirstFailedSend) {
    const CliResult run = runCli(
        {"--simulate", "--sim-power-cut", "40", "--sim-unplug", "--trace", path("unplug.txt")});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Time out error(2)"), std::string::npos) << run.err;
    const Bytes trace = readFile(path("unplug.txt"));
    const std::string text(trace.begin(), trace.end());
    std::size_t failed = 0;
    for (std::size_t at = 0; (at = text.find("# the send above failed", at)) != std::string::npos;
         ++at)
        ++failed;
    EXPECT_EQ(failed, 1u) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    const auto records = readTrace(path("unplug.txt"));
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records.back().outbound) << "nothing came or went after the failed send";
}

// Every bad command line of either program: exit 2, one line on stderr that
// names the option, and no file made or changed.
class BadUsage : public CliRun {
  protected:
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    void SetUp() override {
        CliRun::SetUp();
        std::ofstream(path("short.bin"), std::ios::binary) << std::string(1000, '\xFF');
        std::ofstream(path("old.bin"), std::ios::binary) << std::string(1 << 20, '\x5A');
        fs::create_directory(path("dir"));
#ifndef _WIN32
        fs::create_symlink(path("old.bin"), path("link.bin"));
        fs::create_hard_link(path("old.bin"), path("hard.bin"));
        ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
#endif
        before_ = listing();
    }
    // Names and contents of everything in the folder.
    std::vector<std::pair<std::string, Bytes>> listing() const {
        std::vector<std::pair<std::string, Bytes>> entries;
        for (const auto& e : fs::directory_iterator(dir_))
            entries.emplace_back(e.path().filename().string(),
                                 e.is_regular_file() ? readFile(e.path()) : Bytes());
        std::sort(entries.begin(), entries.end());
        return entries;
    }
    // Runs each case with the given outputs added where the case has none of
    // its own, so that a refusal is seen to write nothing.
    void expectRefused(const char* program, const std::vector<Case>& cases,
                       const std::vector<std::vector<std::string>>& outputs) {
        for (const auto& c : cases) {
            std::vector<std::string> args = c.args;
            for (const auto& output : outputs) {
                const bool simOnly = output[0].find("-sim-") != std::string::npos;
                const bool given = std::find(args.begin(), args.end(), output[0]) != args.end();
                const bool simulated =
                    std::find(args.begin(), args.end(), "--simulate") != args.end();
                if (!given && (!simOnly || simulated))
                    args.insert(args.end(), output.begin(), output.end());
            }
            std::string shown;
            for (const auto& a : args) shown += (a.empty() ? "''" : a) + " ";
            SCOPED_TRACE(shown);
            Child child(args, program);
            EXPECT_EQ(child.finish(), 2);
            EXPECT_EQ(std::count(child.err.begin(), child.err.end(), '\n'), 1) << child.err;
            EXPECT_NE(child.err.find(c.named), std::string::npos) << child.err;
            EXPECT_EQ(child.err.find("terminate"), std::string::npos) << child.err;
            EXPECT_TRUE(listing() == before_) << "a file was made or changed";
        }
    }

    std::vector<std::pair<std::string, Bytes>> before_;
};

#ifndef _WIN32  // the table names POSIX paths (/dev/null, /proc, modes)
TEST_F(BadUsage, TerminalToolRefusesEachBadOption) {
    const std::vector<Case> cases{
        {{"--frobnicate"}, "--frobnicate"},
        {{"--sim-seed", "3"}, "--sim-seed"},  // needs --simulate
        {{"--instance", "21"}, "--instance"},
        {{"--in", ""}, "--in"},
        {{"--out", ""}, "--out"},
        {{"--trace", ""}, "--trace"},
        {{"--trace", path("dir")}, "--trace"},
        {{"--trace", "/proc/q4m-trace.txt"}, "--trace"},  // no file can be made there
        {{"--trace", path("fifo")}, "--trace"},  // no reader: opening it would wait for one
        {{"--simulate", "--sim-drop", "1.5"}, "--sim-drop"},
        {{"--simulate", "--sim-drop-request", "2"}, "--sim-drop-request"},
        {{"--simulate", "--sim-corrupt", "-0.1"}, "--sim-corrupt"},
        {{"--simulate", "--sim-error", "nan"}, "--sim-error"},
        {{"--simulate", "--sim-late", "2"}, "--sim-late"},
        {{"--simulate", "--sim-late-ms", "-1"}, "--sim-late-ms"},
        {{"--simulate", "--sim-late-ms", "3600001"}, "--sim-late-ms"},
        {{"--simulate", "--sim-latency-ms", "1e3"}, "--sim-latency-ms"},
        {{"--simulate", "--sim-dup", "1.5"}, "--sim-dup"},
        {{"--simulate", "--sim-dup-delay-ms", "-1"}, "--sim-dup-delay-ms"},
        {{"--simulate", "--sim-dup-delay-ms", "3600001"}, "--sim-dup-delay-ms"},
        {{"--simulate", "--sim-repeat-previous", "nan"}, "--sim-repeat-previous"},
        {{"--simulate", "--sim-reads", "stamp"}, "--sim-reads"},
        {{"--simulate", "--sim-reads", ""}, "--sim-reads"},
        {{"--simulate", "--sim-program-ms", "-1"}, "--sim-program-ms"},
        {{"--simulate", "--sim-program-ms", "5ms"}, "--sim-program-ms"},
        {{"--simulate", "--sim-erase-ms", "-1"}, "--sim-erase-ms"},
        {{"--sim-reads-first"}, "--sim-reads-first"},  // needs --simulate
        {{"--sim-echo"}, "--sim-echo"},                // needs --simulate
        {{"--simulate", "--sim-boot-stamp", "1.0"}, "--sim-boot-stamp"},
        {{"--simulate", "--sim-identity", "3C00020"}, "--sim-identity"},
        {{"--simulate", "--sim-identity", "3C00020G"}, "--sim-identity"},
        {{"--simulate", "--sim-identity", "3C008000"}, "--sim-identity"},  // a byte above 7F
        {{"--simulate", "--sim-identity", "FF000200"}, "--sim-identity"},
        {{"--simulate", "--sim-seed", "-1"}, "--sim-seed"},
        {{"--simulate", "--sim-seed", "18446744073709551616"}, "--sim-seed"},
        {{"--simulate", "--sim-seed", "7x"}, "--sim-seed"},
        {{"--simulate", "--sim-power-cut", "-1"}, "--sim-power-cut"},
        {{"--simulate", "--sim-unplug"}, "--sim-unplug"},  // needs --sim-power-cut
        {{"--simulate", "--sim-power-cut", "4294967295"}, "--sim-power-cut"},
        {{"--simulate", "--sim-lose-write", "-1"}, "--sim-lose-write"},
        {{"--simulate", "--sim-lose-write-stuck"}, "--sim-lose-write"},
        {{"--simulate", "--sim-wire-rate", "1e-300"}, "--sim-wire-rate"},
        {{"--simulate", "--sim-wire-rate", "inf"}, "--sim-wire-rate"},
        // Too slow to send one block within the send limit.
        {{"--simulate", "--sim-wire-rate", "0.156"}, "--sim-wire-rate"},
        {{"--simulate", "--time-scale", "0"}, "--time-scale"},
        {{"--simulate", "--time-scale", "1e9"}, "--time-scale"},
        {{"--simulate", "--time-scale", "1e300"}, "--time-scale"},
        {{"--simulate", "--sim-flash-in", path("missing.bin")}, "--sim-flash-in"},
        {{"--simulate", "--sim-flash-in", path("short.bin")}, "--sim-flash-in"},
        {{"--simulate", "--sim-flash-in", path("dir")}, "--sim-flash-in"},
        {{"--simulate", "--sim-flash-in", "/dev/zero"}, "--sim-flash-in"},
        {{"--simulate", "--sim-flash-in", ""}, "--sim-flash-in"},
        {{"--simulate", "--sim-flash-out", ""}, "--sim-flash-out"},
        {{"--simulate", "--sim-flash-out", path("dir")}, "--sim-flash-out"},
        {{"--simulate", "--sim-flash-out", "/dev/null"}, "--sim-flash-out"},
        {{"--simulate", "--sim-flash-out", "/proc/q4m-flash.bin"}, "--sim-flash-out"},
        // The trace on the flash file, by its name, a link, or a path not yet made.
        {{"--simulate", "--trace", path("old.bin")}, "--trace"},
        {{"--simulate", "--trace", path("link.bin")}, "--trace"},
        {{"--simulate", "--trace", path("hard.bin")}, "--trace"},
        {{"--simulate", "--sim-flash-in", path("old.bin"), "--sim-flash-out", path("new.bin"),
          "--trace", path("hard.bin")},
         "--trace"},
        {{"--simulate", "--sim-flash-out", path("new.bin"), "--trace", path("dir/../new.bin")},
         "--trace"},
        // Every device at once takes each one's ports by the rule, and a
        // trace per device.
        {{"--all", "--in", "0"}, "--all"},
        {{"--all", "--instance", "2"}, "--all"},
        {{"--all", "--list"}, "--all"},
        {{"--info", "--list"}, "--info"},
        {{"--trace-dir", path("old.bin/traces")}, "--trace-dir"},  // cannot be made
        {{"--trace-dir", path("old.bin")}, "--trace-dir"},
        {{"--trace-dir", ""}, "--trace-dir"},
        {{"--sim-devices", "2"}, "--sim-devices"},  // needs --simulate
        {{"--simulate", "--sim-devices", "21"}, "--sim-devices"},
        {{"--simulate", "--sim-devices", "0"}, "--sim-devices"},
        {{"--simulate", "--all", "--sim-devices", "2", "--sim-faulty-device", "3"},
         "--sim-faulty-device"},
        {{"--verify=always"}, "--verify"},
        {{"--verify", "often"}, "--verify"},
        {{"--verify", "--verify=best-effort"}, "--verify"},
        // The read-back takes the proof's place: there is none to turn off.
        {{"--no-proof", "--verify"}, "--no-proof"},
    };
    expectRefused(Q4M_CLI_PATH, cases,
                  {{"--trace", path("trace.txt")}, {"--sim-flash-out", path("old.bin")}});
}

// Input that cannot make a sensible run is refused before any port is opened,
// in one line of the program's own words: never the argument library's, and
// numbers in one notation (decimal) for every option.
TEST_F(BadUsage, EachRefusalIsOneLineOfTheToolsOwnWords) {
    // A trace of an earlier run that cannot be cleared away.
    fs::create_directories(path("traces/device-3.trace"));
    before_ = listing();
    struct Refusal {
        std::vector<std::string> args;
        std::string line;  // what stderr's one line holds
    };
    const std::vector<Refusal> cases{
        // The argument library's cases, in this program's words.
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--simulate", "stray"}, "unexpected argument 'stray'"},
        {{"--instance"}, "--instance: a value is missing"},
        {{"--instance", "2", "--instance", "3"}, "--instance is given more than once"},
        {{"--trace", "a.txt", "--trace", "b.txt"}, "--trace is given more than once"},
        {{"--instance", "2.5"}, "--instance: '2.5' is not a whole number from 1 to 20"},
        {{"--sim-seed", "3"}, "--sim-seed needs --simulate"},
        {{"--all", "--in", "0"}, "--all cannot be combined with --in"},
        {{"--simulate", "--sim-lose-write-stuck"}, "--sim-lose-write-stuck needs --sim-lose-write"},
        // Decimal, whatever the option: no hex, exponent or sign.
        {{"--instance", "0x3"}, "--instance: '0x3' is not a whole number from 1 to 20"},
        {{"--simulate", "--all", "--sim-devices", "0x10"}, "--sim-devices: '0x10' is not a whole"},
        {{"--simulate", "--sim-power-cut", "+5"}, "--sim-power-cut: '+5' is not a whole number"},
        {{"--simulate", "--sim-wire-rate", "0x10"}, "--sim-wire-rate: '0x10' is not 0 (instant)"},
        {{"--simulate", "--sim-drop", "0x1"}, "--sim-drop: '0x1' is not a probability"},
        {{"--simulate", "--time-scale", "1e-2"}, "--time-scale: '1e-2' is not a factor"},
        // Options that make no sense without another.
        {{"--simulate", "--sim-devices", "3"}, "--sim-devices 3 needs --all (or --info)"},
        {{"--simulate", "--sim-faulty-device", "1"}, "--sim-faulty-device needs --all (or --info)"},
        {{"--info", "--verify"}, "--info cannot be combined with --verify"},
        {{"--simulate", "--sim-dup-delay-ms", "20"}, "--sim-dup-delay-ms needs --sim-dup"},
        {{"--simulate", "--sim-late-ms", "20"}, "--sim-late-ms needs --sim-late"},
        // Outputs that could not be written, found before the run.
        {{"--simulate", "--trace", "/dev/full"}, "--trace: cannot write '/dev/full'"},
        {{"--trace-dir", "/proc"}, "--trace-dir: cannot write in '/proc'"},
        {{"--trace-dir", path("old.bin")}, "--trace-dir: '" + path("old.bin") + "' is not a"},
        {{"--simulate", "--all", "--trace-dir", path("traces")},
         "--trace-dir: cannot remove '" + path("traces") + "/device-3.trace'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Child child(c.args);
        EXPECT_EQ(child.finish(), 2);
        EXPECT_EQ(child.out, "") << "nothing started";
        EXPECT_EQ(std::count(child.err.begin(), child.err.end(), '\n'), 1) << child.err;
        EXPECT_NE(child.err.find("q4m-updater-cli: " + c.line), std::string::npos) << child.err;
        for (const char* library : {"required", "Run with", "not in range", "excludes", "requires",
                                    "following argument", "convert", "Mismatch"})
            EXPECT_EQ(child.err.find(library), std::string::npos) << child.err;
        EXPECT_TRUE(listing() == before_) << "a file was made or changed";
    }
}

#ifdef Q4M_DEVSIM_PATH  // q4m-devsim is built only with ALSA
// q4m-devsim takes each device option under its own name and the terminal
// tool's, and refuses bad ones before it touches ALSA.
TEST_F(BadUsage, DeviceSimulatorRefusesEachBadOptionInBothSpellings) {
    const std::vector<Case> cases{
        {{"--frobnicate"}, "--frobnicate"},
        {{"--drop", "1.5"}, "--drop"},
        {{"--sim-drop", "1.5"}, "--drop"},
        {{"--drop-request", "-0.1"}, "--drop-request"},
        {{"--corrupt", "-0.1"}, "--corrupt"},
        {{"--late", "2"}, "--late"},
        {{"--sim-late-ms", "-1"}, "--late-ms"},
        {{"--dup", "2"}, "--dup"},
        {{"--sim-dup-delay-ms", "-1"}, "--dup-delay-ms"},
        {{"--repeat-previous", "-0.5"}, "--repeat-previous"},
        {{"--reads", "Any"}, "--reads"},
        {{"--sim-reads", "four"}, "--reads"},
        {{"--program-ms", "3600001"}, "--program-ms"},
        {{"--sim-erase-ms", "3600001"}, "--erase-ms"},
        {{"--seed", "-1"}, "--seed"},
        {{"--sim-seed", "18446744073709551616"}, "--seed"},
        {{"--power-cut", "-1"}, "--power-cut"},
        {{"--identity", "3C00020G"}, "--identity"},
        {{"--identity", "3C0002FF"}, "--identity"},
        {{"--boot-stamp", "1.0"}, "--boot-stamp"},
        {{"--rawmidi", "hw:1"}, "--rawmidi"},
        {{"--rawmidi", "hw:1,0,"}, "--rawmidi"},
        {{"--rawmidi", "hw:1,0,0,0"}, "--rawmidi"},
        {{"--rawmidi", "hw:1,0", "--pace-bytes-per-ms", "-1"}, "--pace-bytes-per-ms"},
        {{"--pace-bytes-per-ms", "48"}, "--pace-bytes-per-ms"},  // pacing is the raw path's
        {{"--flash-in", path("dir")}, "--flash-in"},
        {{"--flash-in", "/dev/zero"}, "--flash-in"},
        {{"--sim-flash-in", path("short.bin")}, "--flash-in"},
        {{"--flash-in", ""}, "--flash-in"},
        {{"--flash-out", ""}, "--flash-out"},
        {{"--sim-flash-out", "/proc/q4m-flash.bin"}, "--flash-out"},
    };
    expectRefused(Q4M_DEVSIM_PATH, cases, {{"--flash-out", path("old.bin")}});
}
#endif  // Q4M_DEVSIM_PATH
#endif  // _WIN32

// Each device option lands in the simulator's configuration, under either
// spelling q4m-devsim takes and under the terminal tool's.
TEST(SimOptions, EachDeviceOptionReachesTheSimulator) {
    using q4m::sim::ReadSupport;
    using q4m::sim::SimConfig;
    struct Case {
        std::vector<std::string> args;  // in the terminal tool's spelling
        std::function<bool(const SimConfig&)> holds;
    };
    const std::vector<Case> cases{
        {{},
         [](const SimConfig& c) {
             return c.wire.duplicateProbability == 0 && c.wire.duplicateDelay == 0ms &&
                    c.wire.repeatPreviousProbability == 0 &&
                    c.device.readSupport == ReadSupport::Any && c.device.blockProgramTime == 0ms &&
                    !c.wire.echo && c.wire.dropRequestProbability == 0 &&
                    c.device.eraseTime == 0ms && !c.device.readsBypassQueue;
         }},
        {{"--sim-dup", "0.25"},
         [](const SimConfig& c) { return c.wire.duplicateProbability == 0.25; }},
        {{"--sim-dup-delay-ms", "20"},
         [](const SimConfig& c) { return c.wire.duplicateDelay == 20ms; }},
        {{"--sim-repeat-previous", "0.5"},
         [](const SimConfig& c) { return c.wire.repeatPreviousProbability == 0.5; }},
        {{"--sim-reads", "any"},
         [](const SimConfig& c) { return c.device.readSupport == ReadSupport::Any; }},
        {{"--sim-reads", "stamp-only"},
         [](const SimConfig& c) { return c.device.readSupport == ReadSupport::StampOnlySilent; }},
        {{"--sim-reads", "stamp-only-error"},
         [](const SimConfig& c) { return c.device.readSupport == ReadSupport::StampOnlyError; }},
        {{"--sim-reads", "four-bytes"},
         [](const SimConfig& c) { return c.device.readSupport == ReadSupport::FourBytes; }},
        {{"--sim-program-ms", "7"},
         [](const SimConfig& c) { return c.device.blockProgramTime == 7ms; }},
        {{"--sim-erase-ms", "9"}, [](const SimConfig& c) { return c.device.eraseTime == 9ms; }},
        {{"--sim-reads-first"}, [](const SimConfig& c) { return c.device.readsBypassQueue; }},
        {{"--sim-drop-request", "0.25"},
         [](const SimConfig& c) { return c.wire.dropRequestProbability == 0.25; }},
        {{"--sim-echo"}, [](const SimConfig& c) { return c.wire.echo; }},
        {{"--sim-lose-write", "3"},
         [](const SimConfig& c) { return c.wire.loseWrite == 3 && !c.wire.loseWriteStuck; }},
        {{"--sim-lose-write", "3", "--sim-lose-write-stuck"},
         [](const SimConfig& c) { return c.wire.loseWrite == 3 && c.wire.loseWriteStuck; }},
    };
    using q4m::tools::SimSpelling;
    const std::pair<SimSpelling, bool> spellings[] = {
        {SimSpelling::Prefixed, false},
        {SimSpelling::BareOrPrefixed, false},
        {SimSpelling::BareOrPrefixed, true},  // --dup for --sim-dup
    };
    for (const auto& [spelling, bare] : spellings) {
        for (const auto& c : cases) {
            std::vector<std::string> args{"program"};
            for (const auto& a : c.args)
                args.push_back(bare && a.rfind("--sim-", 0) == 0 ? "--" + a.substr(6) : a);
            SCOPED_TRACE(::testing::PrintToString(args));
            std::vector<const char*> argv;
            for (const auto& a : args) argv.push_back(a.c_str());
            CLI::App app;
            q4m::tools::SimOptions options;
            q4m::tools::addSimOptions(app, options, spelling);
            ASSERT_NO_THROW(app.parse(static_cast<int>(argv.size()), argv.data()));
            EXPECT_TRUE(c.holds(q4m::tools::simConfig(options, 1500ms)));
        }
    }
}

// Every option of the simulator's table, given alone (with the option it
// needs), changes its own setting and no other; a device given no faults
// keeps it exactly when the table calls it a trait.
TEST(SimOptions, EachOptionOfTheTableSetsItsOwnSettingAlone) {
    using q4m::sim::SimConfig;
    // A value unlike the default, by the option's shape (flags take none).
    const std::map<std::string, std::string> sample{
        {"Hex4", "01020304"},     {"Text4", "1.23"},       {"Probability", "0.5"}, {"Millis", "7"},
        {"MillisOrCallers", "7"}, {"Reads", "four-bytes"}, {"Seed", "5"},          {"Count", "3"},
        {"SetFlag", ""},          {"ClearFlag", ""}};
    struct Row {
        std::string name, shape, needs;
        bool fault;
        bool (*same)(const SimConfig&, const SimConfig&);
    };
    const std::vector<Row> rows{
#define Q4M_TEST_ROW(part, Type, member, init, Shape, kind, name, needs, help) \
    {name, #Shape, needs, std::string(#kind) == "Fault",                       \
     [](const SimConfig& a, const SimConfig& b) { return a.part.member == b.part.member; }},
        Q4M_SIM_OPTIONS(Q4M_TEST_ROW)
#undef Q4M_TEST_ROW
    };
    const SimConfig defaults = q4m::tools::simConfig({}, 1500ms);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"program"};
        for (const Row& given : rows) {
            if (given.name != row.needs && given.name != row.name) continue;
            args.push_back("--sim-" + given.name);
            ASSERT_EQ(sample.count(given.shape), 1u) << given.shape;
            if (!sample.at(given.shape).empty()) args.push_back(sample.at(given.shape));
        }
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        CLI::App app;
        q4m::tools::SimOptions options;
        q4m::tools::addSimOptions(app, options, q4m::tools::SimSpelling::Prefixed);
        ASSERT_NO_THROW(app.parse(static_cast<int>(argv.size()), argv.data()));
        const SimConfig config = q4m::tools::simConfig(options, 1500ms);
        for (const Row& other : rows)
            EXPECT_EQ(!other.same(config, defaults),
                      other.name == row.name || other.name == row.needs)
                << other.name;
        const SimConfig healthy = q4m::tools::simConfig(q4m::tools::withoutFaults(options), 1500ms);
        EXPECT_EQ(row.same(healthy, defaults), row.fault);
    }
}

TEST(Version, EveryProgramNamesItselfItsVersionAndBuildType) {
    std::vector<std::pair<std::string, const char*>> programs{{"q4m-updater-cli", Q4M_CLI_PATH}};
#ifdef Q4M_DEVSIM_PATH
    programs.emplace_back("q4m-devsim", Q4M_DEVSIM_PATH);
#endif
    for (const auto& [name, program] : programs) {
        SCOPED_TRACE(name);
        Child child({"--version"}, program);
        EXPECT_EQ(child.finish(), 0);
        const std::string type = Q4M_EXPECTED_BUILD_TYPE;
        EXPECT_EQ(child.out, name + " " Q4M_EXPECTED_VERSION " (" +
                                 (type.empty() ? "no build type" : type + " build") + ")\n");
        EXPECT_EQ(child.err, "");
    }
}

// Late replies come by default 1.5 times the block limit late, as the time
// scale sets it: the host gives up waiting and has to ask again. Given a
// delay well inside the limit, the same late replies cost no extra request.
TEST_F(CliRun, LateRepliesMissTheScaledBlockLimitUnlessTheirDelayIsGiven) {
    auto requestsSent = [this](const std::string& trace) {
        const auto records = readTrace(path(trace));
        return std::count_if(records.begin(), records.end(),
                             [](const TraceRecord& r) { return r.outbound; });
    };
    const auto planned = static_cast<long>(expectedRequests().size());
    const CliResult late = runCli({"--simulate", "--time-scale", FastFailures, "--sim-late", "0.05",
                                   "--sim-seed", "3", "--trace", path("late.txt")});
    EXPECT_TRUE(late.status == 0 || late.status == 1) << late.err;
    EXPECT_GT(requestsSent("late.txt"), planned);

    // The product's limits: only a reply more than a second late (which no
    // simulated one is, but for the 10 ms given) could cost a request.
    const CliResult slow = runCli({"--simulate", "--sim-late", "0.05", "--sim-seed", "3",
                                   "--sim-late-ms", "10", "--trace", path("slow.txt")});
    ASSERT_EQ(slow.status, 0) << slow.err;
    EXPECT_EQ(requestsSent("slow.txt"), planned);
}

#ifndef _WIN32
// The terminal tool speaks the user's language as the window does: the
// locale's variables choose it (Windows takes the UI language instead).
// --verify: the flash read back, a block that never takes named by its
// address, and a device that does not answer reads updated all the same.
TEST_F(CliRun, VerifyReadsTheFlashBackOrSaysWhyNot) {
    const auto main = image(133);
    const auto written =
        std::find_if(main.bytes, main.bytes + main.size, [](std::uint8_t b) { return b != 0xFF; });
    char address[16];
    std::snprintf(address, sizeof address, "0x%05X",
                  0x23000u + static_cast<unsigned>(written - main.bytes));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string line;
        bool updated;  // the flash as a complete update leaves it
    };
    // Only the unanswered read's limit is waited out.
    const std::vector<std::string> unread{"--sim-reads", "stamp-only", "--time-scale", "0.2"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases{
        {{"--verify"}, 0, "Flash memory verified.", true},
        {{"--verify", "--sim-lose-write", "1", "--sim-lose-write-stuck"},
         1,
         std::string("Verification failed at address ") + address + ".",
         false},
        // Asked to verify, an unanswered read-back fails the run, though the
        // device was updated; best-effort lets it pass as not verified.
        {with({"--verify"}, unread), 1,
         "Error: Flash memory updated but not verified: the device does not answer read-back.",
         true},
        {with({"--verify=strict"}, unread), 1,
         "Error: Flash memory updated but not verified: the device does not answer read-back.",
         true},
        {with({"--verify=best-effort"}, unread), 0,
         "not verified: the device does not answer read-back", true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--simulate", "--sim-flash-out", path("flash.bin")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        const CliResult run = runCli(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE((c.status == 0 ? run.out : run.err).find(c.line), std::string::npos)
            << run.out << run.err;
        EXPECT_EQ(run.err.find(NeedsRerun), std::string::npos) << run.err;
        EXPECT_EQ(readFile(path("flash.bin")) == expectedFlash(), c.updated);
    }
}

// --verify for every device of --all: the one that cannot be read back
// fails the run (its row and its JSON result say that it was updated all the
// same), unless best-effort was asked for.
TEST_F(CliRun, AllVerifiesEachDeviceAndThePolicyDecidesTheStatus) {
    for (const bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "strict" : "best-effort");
        const std::vector<std::string> args{"--simulate",
                                            "--sim-devices",
                                            "2",
                                            "--all",
                                            strict ? "--verify" : "--verify=best-effort",
                                            "--sim-faulty-device",
                                            "2",
                                            "--sim-reads",
                                            "stamp-only",
                                            "--time-scale",
                                            "0.2"};
        const CliResult table = runCli(args);
        EXPECT_EQ(table.status, strict ? 1 : 0) << table.err;
        const auto rows = tableRows(table.out);
        ASSERT_EQ(rows.size(), 2u) << table.out;
        EXPECT_NE(rows[0].find("Version update completed. Flash memory verified."),
                  std::string::npos)
            << rows[0];
        EXPECT_NE(rows[1].find(strict ? "Flash memory updated but not verified: the device does "
                                        "not answer read-back."
                                      : "Version update completed. not verified: the device "
                                        "does not answer read-back"),
                  std::string::npos)
            << rows[1];
        EXPECT_EQ(rows[1].find("needs the update run again"), std::string::npos) << rows[1];

        std::vector<std::string> json = args;
        json.push_back("--json");
        const CliResult lines = runCli(json);
        EXPECT_EQ(lines.status, table.status) << lines.err;
        std::istringstream objects(lines.out);
        std::map<int, nlohmann::json> results;
        for (std::string line; std::getline(objects, line);) {
            const auto object = nlohmann::json::parse(line, nullptr, false);
            if (object.value("event", "") == "result") results[object["device"]] = object;
        }
        ASSERT_EQ(results.size(), 2u) << lines.out;
        EXPECT_EQ(results[1]["verification"], "verified");
        const auto& unread = results[2];
        EXPECT_EQ(unread["verification"], "not-verified");
        EXPECT_EQ(unread["result"], strict ? "failed" : "completed");
        EXPECT_EQ(unread["exit"], strict ? 1 : 0);
        EXPECT_EQ(unread["needs_rerun"], false);
        EXPECT_EQ(unread.value("reason", ""), strict ? "UpdatedNotVerified" : "");
    }
}

TEST_F(CliRun, LineStationFlashesEachUnitOnceAndGivesEachSlotsFigures) {
    // Three units plugged in at once, the second of them failing (its power
    // cut): each flashed once, each result as it ends, then the figures.
    const CliResult run =
        runCli({"--simulate", "--sim-devices", "3", "--line", "--count", "3", "--json",
                "--sim-faulty-device", "2", "--sim-power-cut", "40", "--time-scale", FastFailures,
                "--sim-flash-out", path("flash.bin")});
    EXPECT_EQ(run.status, 1) << run.err;
    std::istringstream objects(run.out);
    std::map<int, int> results;  // device -> its results
    std::map<std::string, nlohmann::json> slots;
    nlohmann::json summary;
    for (std::string line; std::getline(objects, line);) {
        const auto object = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(object.is_discarded()) << line;
        const std::string event = object.value("event", "");
        if (event == "result") {
            ++results[object["device"].get<int>()];
            EXPECT_EQ(object["result"], object["device"] == 2 ? "failed" : "completed") << line;
        }
        if (event == "slot") slots[object["slot"]] = object;
        if (event == "summary") summary = object;
    }
    EXPECT_EQ(results, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}})) << run.out;
    ASSERT_EQ(slots.size(), 4u) << run.out;
    EXPECT_EQ(slots["port VEXA Q Series (2)"]["failures"], 1);
    EXPECT_EQ(slots["port VEXA Q Series (3)"]["first_pass"], 1);
    EXPECT_EQ(slots["all"]["units"], 3);
    EXPECT_EQ(slots["all"]["failures"], 1);
    EXPECT_EQ(summary["completed"], 2);
    // The flash of each unit is saved as it ends.
    for (const char* n : {"1", "3"})
        EXPECT_TRUE(readFile(path("flash.bin." + std::string(n))) == expectedFlash()) << n;
}

TEST_F(CliRun, LineStationsSignalLetsTheUnitInProgressFinish) {
    // At a slow wire the unit is mid-flash when the station is told to end:
    // it ends only once that unit has completed, its flash exact.
    Child child(
        {"--simulate", "--line", "--sim-wire-rate", "100", "--sim-flash-out", path("flash.bin")});
    ASSERT_TRUE(child.waitForOutput("Data transmit")) << child.err;
    child.signal(SIGINT);
    EXPECT_EQ(child.finish(), 0) << child.err;
    EXPECT_NE(child.out.find("[unit 1, slot port VEXA Q Series] completed: Version update "
                             "completed."),
              std::string::npos)
        << child.out;
    EXPECT_TRUE(readFile(path("flash.bin")) == expectedFlash());
}

TEST_F(CliRun, AJapaneseLocaleGivesJapaneseMessages) {
    struct Locale {
        std::string name, old;
        bool had;
        explicit Locale(const char* n) : name(n), had(std::getenv(n) != nullptr) {
            if (had) old = std::getenv(n);
        }
        ~Locale() { had ? ::setenv(name.c_str(), old.c_str(), 1) : ::unsetenv(name.c_str()); }
    } lcAll("LC_ALL");
    ::setenv("LC_ALL", "ja_JP.UTF-8", 1);
    const CliResult run = runCli({"--simulate"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("バージョンアップが完了しました。"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Version update completed."), std::string::npos);
}
#endif

TEST_F(CliRun, MissingOrUnknownPortExitsThreeWithoutTouchingTheDevice) {
    const std::vector<std::vector<std::string>> cases{
        {"--instance", "2"},  // the simulated ports carry no " (2)"
        {"--in", "VEXA Q Series (2)"},
        {"--out", "7"},
    };
    for (const auto& extra : cases) {
        SCOPED_TRACE(extra.back());
        std::vector<std::string> args{"--simulate", "--trace", path("trace.txt")};
        args.insert(args.end(), extra.begin(), extra.end());
        const CliResult run = runCli(args);
        EXPECT_EQ(run.status, 3);
        EXPECT_FALSE(run.err.empty());
        EXPECT_FALSE(fs::exists(path("trace.txt")));
    }
}

TEST_F(CliRun, ListShowsEveryPortAndTheOneTheRuleChooses) {
    const CliResult run = runCli({"--simulate", "--list"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "MIDI IN ports:\n  0: VEXA Q Series  (chosen)\n"
              "MIDI OUT ports:\n  0: VEXA Q Series  (chosen)\n");
}

// Each run ends with one line in the history, completed or not, and
// --history prints them, after the lines of an older release that had
// fewer fields. The fields as README.md gives them.
TEST_F(CliRun, EachRunAppendsOneHistoryLineThatHistoryPrints) {
    const std::string file = path("state/history.log");
    const ScopedEnvironment history("Q4M_HISTORY_FILE", file.c_str());
    const CliResult none = runCli({"--history"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "no runs recorded yet\n");

    const std::string older =
        "# q4m-updater history: one update run a line, fields separated by tabs\n"
        "# ended_utc\tout_port\tin_port\tidentity\tboot_rows\tresult\tseconds\tresent\ttext\n"
        "2026-01-02T03:04:05Z\tVEXA Q Series\tVEXA Q Series\t3C000200\twritten\tcompleted\t"
        "41.250\t0\tVersion update completed.\n";
    fs::create_directories(path("state"));
    std::ofstream(file, std::ios::binary) << older;

    ASSERT_EQ(runCli({"--simulate", "--no-proof"}).status, 0);
    ASSERT_EQ(runCli({"--simulate", "--sim-identity", "3C000300"}).status, 1);
    ASSERT_EQ(runCli({"--simulate", "--sim-power-cut", "40", "--time-scale", FastFailures}).status,
              1);
    const Bytes bytes = readFile(file);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_TRUE(text.starts_with(older)) << text;
    auto rows = q4m::test::historyRecords(text);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].size(), 9u) << "the older line as it was";
    rows.erase(rows.begin());
    // ended, out, in, identity, boot rows, result, seconds, re-sent, text, check,
    // host, device, version, needs rerun, slot
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 15u);
        EXPECT_EQ(row[10], rows[0][10]) << "one host";
        EXPECT_EQ(row[11], "simulated");
        EXPECT_EQ(row[12], Q4M_EXPECTED_VERSION);
        EXPECT_EQ(row[14], "port VEXA Q Series");
        EXPECT_EQ(row[0].size(), 20u) << row[0];  // 2026-01-02T03:04:05Z
        EXPECT_EQ(row[0].back(), 'Z');
        EXPECT_EQ(row[1], "VEXA Q Series");
        EXPECT_EQ(row[2], "VEXA Q Series");
        EXPECT_NE(row[6].find('.'), std::string::npos) << row[6];
    }
    // The power cut comes with the flash half rewritten: only that run needs another.
    const std::vector<std::vector<std::string>> expected{
        {"3C000200", "written", "completed", "0", "Version update completed.", "off", "no"},
        {"3C000300", "-", "failed", "0", "Illegal device connected.", "-", "no"},
        {"3C000200", "written", "failed", rows[2][7], "Time out error(2)", "-", "yes"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::vector<std::string> got{rows[i][3], rows[i][4], rows[i][5], rows[i][7],
                                           rows[i][8], rows[i][9], rows[i][13]};
        EXPECT_EQ(got, expected[i]);
    }
    EXPECT_GT(std::stoi(rows[2][7]), 0) << "the block the device stopped answering, sent again";

    const CliResult printed = runCli({"--history"});
    EXPECT_EQ(printed.status, 0);
    std::ifstream again(file, std::ios::binary);
    EXPECT_EQ(printed.out, std::string(std::istreambuf_iterator<char>(again), {}));
}

// A history that cannot be written is said once and changes nothing else.
TEST_F(CliRun, AnUnwritableHistoryIsSaidOnceAndTheRunStillCompletes) {
    std::ofstream(path("plain")) << "a file, not a folder";
    const ScopedEnvironment history("Q4M_HISTORY_FILE", path("plain/history.log").c_str());
    const CliResult run = runCli({"--simulate", "--sim-flash-out", path("flash.bin")});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto said = run.err.find("history was not saved");
    EXPECT_NE(said, std::string::npos) << run.err;
    EXPECT_EQ(said, run.err.rfind("history was not saved")) << run.err;
    EXPECT_EQ(readFile(path("flash.bin")), expectedFlash());
}

#ifndef _WIN32
// Without Q4M_HISTORY_FILE the file is the user's state folder's.
TEST_F(CliRun, TheHistoryLivesInTheStateFolder) {
    const ScopedEnvironment state("XDG_STATE_HOME", path("state").c_str());
    const ScopedEnvironment history("Q4M_HISTORY_FILE", nullptr);
    const CliResult run = runCli({"--simulate"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(path("state/q4m-updater/history.log")));
}
#endif

// Interrupt the device at several points, then update from the flash it left.
TEST_F(CliRun, RecoveryRunAfterAPowerCutLeavesTheExactFlashMap) {
    // 20: during the first image; 50: mid boot region; 192: everything written
    // but the end request unanswered.
    for (const char* cut : {"20", "50", "192"}) {
        SCOPED_TRACE(cut);
        const CliResult broken =
            runCli({"--simulate", "--time-scale", FastFailures, "--sim-power-cut", cut,
                    "--sim-flash-out", path("cut.bin")});
        ASSERT_EQ(broken.status, 1) << broken.err;
        const CliResult recovered =
            runCli({"--simulate", "--time-scale", "0.5", "--sim-flash-in", path("cut.bin"),
                    "--sim-flash-out", path("recovered.bin")});
        ASSERT_EQ(recovered.status, 0) << recovered.err;
        EXPECT_TRUE(readFile(path("recovered.bin")) == expectedFlash());
    }
}

// The seed reaches the device: its damaged blocks are answered at once, so
// the run takes the same path at the product's limits however loaded the
// machine is. (That a seed fixes a run exactly, whatever its faults, is shown
// on the virtual clock in the simulator's sweeps.)
TEST_F(CliRun, SameSeedGivesTheSameTraceWithFaultsOn) {
    std::vector<std::vector<std::string>> traces;
    for (const char* name : {"a.txt", "b.txt"}) {
        const CliResult run = runCli(
            {"--simulate", "--sim-corrupt", "0.04", "--sim-seed", "7", "--trace", path(name)});
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> lines;
        std::ifstream in(path(name));
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#') lines.push_back(line.substr(line.find(' ')));
        traces.push_back(std::move(lines));
    }
    EXPECT_GT(traces[0].size(), expectedRequests().size() * 2) << "the faults caused re-sends";
    EXPECT_TRUE(traces[0] == traces[1]);
}

TEST_F(CliRun, SignalCancelsMidTransferAndSavesTheFlash) {
    std::vector<int> signals{SIGINT, SIGTERM};
#ifndef _WIN32
    // The terminal or the SSH session gone; unless this runs under nohup, which
    // the program, inheriting it, rightly keeps.
    struct sigaction hangUp {};
    if (::sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN)
        signals.push_back(SIGHUP);
#endif
    for (int sig : signals) {
        SCOPED_TRACE(sig);
        fs::remove(path("flash.bin"));
        // At DIN speed a block takes 1.5 s on the wire: the signal lands mid-send.
        Child child(
            {"--simulate", "--sim-wire-rate", "3.125", "--sim-flash-out", path("flash.bin")});
        ASSERT_TRUE(child.waitForOutput("Data transmit")) << child.err;
        child.signal(sig);
        EXPECT_EQ(child.finish(), 130);
        // Mid-write: the device has begun rewriting its flash.
        EXPECT_EQ(child.err, "cancelled\n" + std::string(NeedsRerun) + "\n");
        EXPECT_EQ(fs::file_size(path("flash.bin")), 1u << 20);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
            << "only the flash file: no temporary left";
    }
}

#ifndef _WIN32
// A link given as the flash output stays a link, and the file it leads to
// (through a chain of links too) gets the new flash.
TEST_F(CliRun, FlashOutThroughALinkUpdatesTheLinksTarget) {
    std::ofstream(path("flash.bin"), std::ios::binary) << std::string(1 << 20, '\x5A');
    fs::create_directory(path("sub"));
    fs::create_symlink("../flash.bin", path("sub/inner.bin"));
    fs::create_symlink("sub/inner.bin", path("outer.bin"));
    const CliResult run = runCli({"--simulate", "--sim-flash-out", path("outer.bin")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(path("outer.bin")));
    EXPECT_TRUE(fs::is_symlink(path("sub/inner.bin")));
    EXPECT_TRUE(readFile(path("flash.bin")) == expectedFlash());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"flash.bin", "outer.bin", "sub"}))
        << "no temporary file left";
}
#endif

// A run ended outright (no chance to close its files) keeps its trace up to
// that moment, every line whole.
TEST_F(CliRun, AKilledRunKeepsItsTraceUpToTheKill) {
    // At DIN speed a block takes 1.5 s on the wire: the run is mid-transfer.
    Child child({"--simulate", "--sim-wire-rate", "3.125", "--trace", path("trace.txt")});
    ASSERT_TRUE(child.waitForOutput("Data transmit")) << child.err;
    child.kill();
    EXPECT_NE(child.finish(), 0);  // killed: -1 on POSIX, the kill's code on Windows
    std::ifstream in(path("trace.txt"));
    std::string first;
    ASSERT_TRUE(std::getline(in, first));
    EXPECT_EQ(first.rfind("# q4m-updater-cli", 0), 0u) << first;
    const auto records = readTrace(path("trace.txt"));
    std::vector<std::string> requests;
    for (const auto& r : records)
        if (r.outbound) requests.push_back(describe(r.bytes));
    ASSERT_GE(requests.size(), 3u);
    EXPECT_TRUE(std::equal(requests.begin(), requests.begin() + 3, expectedRequests().begin()))
        << "identity, begin and the stamp read, as sent before the transfer";
}

// Each short option does what its long form does.
// Every device at once: each on its own session and thread, one device's
// failure stopping no other, a flash file and a trace each, a table at the end.
TEST_F(CliRun, AllUpdatesEveryDeviceAndOneFailureStopsNoOther) {
    fs::create_directory(dir_ / "traces");
    const ScopedEnvironment history("Q4M_HISTORY_FILE", path("all-history.log").c_str());
    const auto run = runCli({"--simulate", "--sim-devices", "3", "--all", "--sim-faulty-device",
                             "2", "--sim-not-in-update-mode", "--sim-flash-out", path("flash.bin"),
                             "--trace-dir", path("traces")});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(readFile(path("flash.bin.1")) == expectedFlash());
    EXPECT_TRUE(readFile(path("flash.bin.3")) == expectedFlash());
    EXPECT_TRUE(readFile(path("flash.bin.2")) == freshFlash()) << "refused: untouched";
    for (const int device : {1, 3}) {
        std::vector<std::string> requests;
        for (const auto& r :
             readTrace(dir_ / "traces" / ("device-" + std::to_string(device) + ".trace")))
            if (r.outbound) requests.push_back(describe(r.bytes));
        EXPECT_EQ(requests, expectedRequests()) << "device " << device;
    }
    EXPECT_TRUE(fs::exists(dir_ / "traces" / "device-2.trace"));
    // The table: a row per device, with its port and outcome.
    const auto rows = tableRows(run.out);
    ASSERT_EQ(rows.size(), 3u) << run.out;
    EXPECT_NE(run.out.find("\n2 of 3 completed\n"), std::string::npos) << run.out;
    EXPECT_NE(rows[0].find("Version update completed."), std::string::npos) << rows[0];
    EXPECT_NE(rows[1].find("VEXA Q Series (2)"), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find("Please use the firmware update mode."), std::string::npos) << rows[1];
    EXPECT_NE(rows[2].find("Version update completed."), std::string::npos) << rows[2];
    // A line of history for each device's run.
    const Bytes bytes = readFile(path("all-history.log"));
    std::vector<std::string> recorded;
    for (const auto& fields : q4m::test::historyRecords(std::string(bytes.begin(), bytes.end())))
        recorded.push_back(fields.at(1) + " " + fields.at(5));
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded,
              (std::vector<std::string>{"VEXA Q Series (2) failed", "VEXA Q Series (3) completed",
                                        "VEXA Q Series completed"}));

    // With none failing, the whole run passes.
    EXPECT_EQ(runCli({"--simulate", "--sim-devices", "3", "--all"}).status, 0);
}

// --trace-dir: a folder not there yet is made, and the traces of an
// earlier run there are removed, so that the folder holds this run's alone.
TEST_F(CliRun, TraceDirIsMadeAndHoldsThisRunsTracesAlone) {
    const fs::path traces = dir_ / "new" / "traces";
    for (const int devices : {3, 2}) {
        SCOPED_TRACE(devices);
        const auto run = runCli({"--simulate", "--sim-devices", std::to_string(devices), "--all",
                                 "--trace-dir", traces.string() + "/"});
        ASSERT_EQ(run.status, 0) << run.err;
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(traces))
            names.insert(e.path().filename().string());
        std::set<std::string> expected;
        for (int d = 1; d <= devices; ++d)
            expected.insert("device-" + std::to_string(d) + ".trace");
        EXPECT_EQ(names, expected);
    }
}

// --in and --out of two devices: a warning before the run, and a hint with
// the time-out that follows.
TEST_F(CliRun, PortsOfTwoDevicesAreWarnedOfAndHintedAtInTheTimeOut) {
    const auto run = runCli({"--simulate", "--info", "--sim-devices", "2", "--in", "VEXA Q Series",
                             "--out", "VEXA Q Series (2)", "--time-scale", FastFailures});
    EXPECT_EQ(run.status, 1) << run.err;
    const auto warning = run.err.find(
        "q4m-updater-cli: warning: --out 'VEXA Q Series (2)' and --in 'VEXA Q Series' are named "
        "for different devices");
    const auto hint = run.err.find("hint: --out and --in name ports of different devices");
    ASSERT_NE(warning, std::string::npos) << run.err;
    ASSERT_NE(hint, std::string::npos) << run.err;
    EXPECT_LT(warning, hint);
    EXPECT_NE(run.out.find("Time out error(1)"), std::string::npos) << run.out;
    // The same ports of one device: no word of it.
    const auto same = runCli({"--simulate", "--info", "--in", "VEXA Q Series", "--out", "0"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.err, "");
}

// A cancel reaches every device's run; each one's flash is still saved, and
// the table says which need the update run again.
TEST_F(CliRun, ACancelStopsEveryDeviceAndSavesEachFlash) {
    Child child({"--simulate", "--sim-devices", "3", "--all", "--sim-wire-rate", "3.125",
                 "--sim-flash-out", path("flash.bin")});
    ASSERT_TRUE(child.waitForOutput("Data transmit")) << child.err;
    child.signal(SIGINT);
    EXPECT_EQ(child.finish(), 130);
    for (const char* flash : {"flash.bin.1", "flash.bin.2", "flash.bin.3"})
        EXPECT_EQ(fs::file_size(path(flash)), 1u << 20) << flash;
    const auto rows = tableRows(child.out);
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& row) {
        return row.find("(needs the update run again)") != std::string::npos;
    })) << child.out;
    EXPECT_EQ(child.out.find("Version update completed."), std::string::npos) << child.out;
}

TEST_F(CliRun, WithoutAnyDeviceAllAndInfoExitThree) {
    // No simulated device: the machine's MIDI, which has no such device in a test.
    for (const char* job : {"--all", "--info"}) {
        const auto run = runCli({job, "--time-scale", FastFailures});
        EXPECT_EQ(run.status, 3) << job << ": " << run.err;
        EXPECT_NE(run.err.find("no device found"), std::string::npos) << run.err;
    }
}

// --json: every kind of line the program prints is one object of the
// README's schema (version 1), whatever the job and whatever happens: each
// key of its event's row and no other, of the row's type.
TEST_F(CliRun, JsonLinesFollowTheSchema) {
    using nlohmann::json;
    enum class T { Int, Number, String, Bool, StringOrNull, IntOrNull, Ints, Strings, Object };
    struct Key {
        T type;
        bool required = true;
    };
    using Row = std::map<std::string, Key>;
    const Key optionalString{T::String, false};
    // Beside "event", "schema" and "time", which every line has.
    const std::map<std::string, Row> schema{
        {"start",
         {{"job", {T::String}},
          {"tool", {T::String}},
          {"version", {T::String}},
          {"firmware", {T::String}},
          {"devices", {T::Ints}},
          {"options", {T::Object}}}},
        {"device", {{"device", {T::Int}}, {"out", {T::String}}, {"in", {T::String}}}},
        {"step", {{"device", {T::Int}}, {"step", {T::Int}}, {"steps", {T::Int}}}},
        {"status", {{"device", {T::Int}}, {"text", {T::String}}}},
        {"progress",
         {{"device", {T::Int}}, {"done", {T::Int}}, {"total", {T::Int}}, {"percent", {T::Int}}}},
        {"progress-reset",
         {{"device", {T::Int}},
          {"reason", {T::String}},
          {"from_done", {T::Int}},
          {"from_total", {T::Int}},
          {"done", {T::Int}},
          {"total", {T::Int}}}},
        {"error",
         {{"device", {T::Int}},
          {"reason", {T::String}},
          {"text", {T::String}},
          {"detail", optionalString},
          {"hint", optionalString}}},
        {"result",
         {{"device", {T::Int}},
          {"result", {T::String}},
          {"exit", {T::Int}},
          {"text", {T::String}},
          {"reason", optionalString},
          {"hint", optionalString},
          {"out", {T::String}},
          {"in", {T::String}},
          {"seconds", {T::Number}},
          {"resent", {T::Int}},
          {"needs_rerun", {T::Bool}},
          {"identity", {T::StringOrNull}},
          {"boot_rows", {T::StringOrNull}},
          {"verification", {T::StringOrNull}},
          {"proof", {T::StringOrNull}},
          {"unit", {T::Int, false}},
          {"slot", optionalString}}},
        {"waiting", {{"text", {T::String}}}},
        {"unit", {{"unit", {T::Int}}, {"slot", {T::String}}, {"device", {T::Int}}}},
        {"slot",
         {{"slot", {T::String}},
          {"units", {T::Int}},
          {"first_pass", {T::Int}},
          {"retries", {T::Int}},
          {"failures", {T::Int}},
          {"median_seconds", {T::Number}}}},
        {"summary",
         {{"devices", {T::Int}},
          {"completed", {T::Int}},
          {"exit", {T::Int}},
          {"text", optionalString}}},
        {"info",
         {{"device", {T::Int}},
          {"out", {T::String}},
          {"in", {T::String}},
          {"identity", {T::StringOrNull}},
          {"accepted", {T::Bool}},
          {"text", optionalString},
          {"hint", optionalString}}},
        {"port",
         {{"direction", {T::String}},
          {"index", {T::Int}},
          {"name", {T::String}},
          {"addresses", {T::Strings}},
          {"matches", {T::Bool}},
          {"chosen", {T::Bool}}}},
        {"no-midi", {{"text", {T::String}}}},
        {"run",
         {{"ended_utc", {T::String}},
          {"out_port", {T::String}},
          {"in_port", {T::String}},
          {"identity", {T::StringOrNull}},
          {"boot_rows", {T::StringOrNull}},
          {"result", {T::String}},
          {"seconds", {T::Number}},
          {"resent", {T::Int}},
          {"text", {T::StringOrNull}},
          {"check", {T::StringOrNull}}}},
    };
    // The words a key can take (null aside).
    const std::map<std::string, std::set<std::string>> words{
        {"verification", {"verified", "not-verified", "failed", "proof-only"}},
        {"proof", {"proven", "not-proven", "off"}},
        {"result", {"completed", "failed", "cancelled", "no-port", "bad-usage"}},
        {"job", {"update", "info", "line"}},
        {"direction", {"in", "out"}},
        {"boot_rows", {"written", "skipped"}},
        {"check", {"verified", "not-verified", "failed", "proven", "not-proven", "off"}}};
    auto typed = [](const json& v, T t) {
        auto all = [&v](auto&& is) { return v.is_array() && std::all_of(v.begin(), v.end(), is); };
        switch (t) {
            case T::Int:
                return v.is_number_integer();
            case T::Number:
                return v.is_number();
            case T::String:
                return v.is_string();
            case T::Bool:
                return v.is_boolean();
            case T::StringOrNull:
                return v.is_string() || v.is_null();
            case T::IntOrNull:
                return v.is_number_integer() || v.is_null();
            case T::Ints:
                return all([](const json& e) { return e.is_number_integer(); });
            case T::Strings:
                return all([](const json& e) { return e.is_string(); });
            case T::Object:
                return v.is_object();
        }
        return false;
    };

    // A history of this release's lines and an older release's (no check).
    const std::string history = path("history.log");
    std::ofstream(history, std::ios::binary)
        << "# q4m-updater history\n"
           "2026-01-02T03:04:05Z\tVEXA Q Series\tVEXA Q Series\t3C000200\twritten\tcompleted\t"
           "41.250\t0\tVersion update completed.\n"
           "2026-01-02T04:04:05Z\tVEXA Q Series\tVEXA Q Series\t-\t-\tcancelled\t"
           "1.500\t2\t-\t-\n";
    const ScopedEnvironment file("Q4M_HISTORY_FILE", history.c_str());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string last;  // the last line's event, or empty for no line at all
    };
    const std::vector<std::string> sim{"--simulate", "--time-scale", "0.2"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases{
        {with(sim, {"--all", "--sim-devices", "2", "--sim-drop", "0.02", "--sim-seed", "5"}), 0,
         "summary"},
        {with(sim, {"--sim-not-in-update-mode"}), 1, "summary"},
        // A region that reads back wrong is written again: progress goes back.
        {with(sim, {"--verify", "--sim-lose-write", "3"}), 0, "summary"},
        {with(sim, {"--info", "--sim-devices", "2"}), 0, "summary"},
        {{"--simulate", "--info", "--sim-devices", "2", "--in", "VEXA Q Series", "--out",
          "VEXA Q Series (2)", "--time-scale", FastFailures},
         1,
         "summary"},
        {with(sim, {"--line", "--count", "2", "--sim-devices", "2"}), 0, "summary"},
        {with(sim, {"--list"}), 0, "port"},
        {{"--list"}, 0, ""},  // the machine's MIDI: no-midi where it has none
        {{"--info", "--time-scale", FastFailures}, 3, "summary"},  // no device found
        {{"--all", "--time-scale", FastFailures}, 3, "summary"},
        {{"--history"}, 0, "run"},
    };
    std::set<std::string> seen;
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto run = runCli(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        std::istringstream out(run.out);
        std::map<std::string, int> count;
        json last;
        for (std::string line; std::getline(out, line);) {
            const json object = json::parse(line, nullptr, false);
            ASSERT_FALSE(object.is_discarded()) << line;
            ASSERT_TRUE(object.is_object()) << line;
            ASSERT_TRUE(object.contains("event") && object["event"].is_string()) << line;
            EXPECT_EQ(object.value("schema", 0), 1) << line;
            EXPECT_TRUE(object.contains("time") && object["time"].is_number()) << line;
            const std::string event = object["event"];
            const auto row = schema.find(event);
            ASSERT_NE(row, schema.end()) << line;
            for (const auto& [key, spec] : row->second) {
                if (!object.contains(key)) {
                    EXPECT_FALSE(spec.required) << key << " missing: " << line;
                    continue;
                }
                EXPECT_TRUE(typed(object[key], spec.type)) << key << ": " << line;
                if (words.contains(key) && object[key].is_string()) {
                    EXPECT_TRUE(words.at(key).contains(object[key].get<std::string>()))
                        << key << ": " << line;
                }
            }
            for (const auto& [key, value] : object.items())
                EXPECT_TRUE(key == "event" || key == "schema" || key == "time" ||
                            row->second.contains(key))
                    << "a key the schema does not have: " << key << ": " << line;
            if (event == "status") {
                const std::string text = object["text"];
                EXPECT_EQ(text.find("  "), std::string::npos) << line;
                EXPECT_TRUE(!text.empty() && text.back() != ' ' && text.front() != ' ') << line;
            }
            if (event == "progress") {
                EXPECT_LE(object["done"].get<long long>(), object["total"].get<long long>());
                EXPECT_EQ(object["percent"].get<long long>(),
                          object["done"].get<long long>() * 100 / object["total"].get<long long>());
            }
            if (event == "progress-reset") {
                EXPECT_LT(object["done"].get<long long>(), object["from_done"].get<long long>());
            }
            ++count[event];
            seen.insert(event);
            last = object;
        }
        if (c.last.empty()) continue;
        EXPECT_EQ(last.value("event", ""), c.last) << run.out;
        if (c.last == "summary") {
            EXPECT_EQ(last["exit"], c.status);
            if (c.status == 0 && count["info"] == 0) {
                EXPECT_GT(count["progress"], 0);
                EXPECT_EQ(count["start"], 1);
            }
            EXPECT_EQ(count["result"] + count["info"], last["devices"].get<int>());
        }
    }
    for (const auto& [event, row] : schema)
        if (event != "no-midi") {
            EXPECT_TRUE(seen.contains(event)) << event << " never printed";
        }
}

// --json with --all: a device's result is printed the moment it ends, not
// once every device has: the refusing device's comes while the other is
// still being written.
TEST_F(CliRun, AllPrintsEachResultWhenItsDeviceEnds) {
    const auto run =
        runCli({"--simulate", "--sim-devices", "2", "--all", "--json", "--sim-faulty-device", "2",
                "--sim-not-in-update-mode", "--sim-latency-ms", "2"});
    EXPECT_EQ(run.status, 1) << run.err;
    std::istringstream out(run.out);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front()["event"], "start");
    EXPECT_EQ(lines.front()["devices"], nlohmann::json::array({1, 2}));
    auto at = [&lines](const std::function<bool(const nlohmann::json&)>& is) {
        return std::find_if(lines.begin(), lines.end(), is) - lines.begin();
    };
    const auto refused =
        at([](const nlohmann::json& j) { return j["event"] == "result" && j["device"] == 2; });
    const auto halfway = at([](const nlohmann::json& j) {
        return j["event"] == "progress" && j["device"] == 1 && j["percent"] >= 50;
    });
    ASSERT_LT(refused, static_cast<long>(lines.size())) << run.out;
    EXPECT_LT(refused, halfway);
}

// --info asks each device who it is and writes nothing.
TEST_F(CliRun, InfoShowsEachDevicesIdentityAndWritesNothing) {
    const auto run = runCli({"--simulate", "--sim-devices", "2", "--info", "--sim-identity",
                             "3C000300", "--sim-flash-out", path("flash.bin")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3) << run.out;  // heading, 2 rows
    EXPECT_NE(run.out.find("VEXA Q Series (2)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("3C000300  other"), std::string::npos) << run.out;
    for (const char* flash : {"flash.bin.1", "flash.bin.2"})
        EXPECT_TRUE(readFile(path(flash)) == freshFlash()) << flash;
    // A device that does not answer in time.
    const auto silent = runCli({"--simulate", "--info", "--sim-late", "1", "--sim-late-ms",
                                "3600000", "--time-scale", FastFailures});
    EXPECT_EQ(silent.status, 1);
    EXPECT_NE(silent.out.find("Time out error(1)"), std::string::npos) << silent.out;
}

TEST(CliHelp, ShortFormsAreTheLongOnes) {
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
        {{"-h"}, {"--help"}},
        {{"-V"}, {"--version"}},
        {{"--simulate", "-l"}, {"--simulate", "--list"}},
    };
    for (const auto& [shortForm, longForm] : cases) {
        SCOPED_TRACE(shortForm.back());
        const CliResult s = runCli(shortForm), l = runCli(longForm);
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_FALSE(s.out.empty());
        EXPECT_EQ(s.out, l.out);
        EXPECT_EQ(s.err, l.err);
    }
}

// Cancelling is described in the terms of the platform the program runs on.
TEST(CliHelp, NamesTheCancelRequestsInThePlatformsTerms) {
#ifdef _WIN32
    const char *own = "Ctrl+C", *foreign = "SIG";
#else
    const char *own = "SIGINT", *foreign = "Ctrl+";
#endif
    const CliResult help = runCli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(own), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find(foreign), std::string::npos) << help.out;
}

// Both programs' help fits an 80-column terminal and says nothing in the
// argument library's own notation.
TEST(CliHelp, FitsEightyColumnsWithoutTheLibrarysNotes) {
    std::vector<const char*> programs{Q4M_CLI_PATH};
#ifdef Q4M_DEVSIM_PATH
    programs.push_back(Q4M_DEVSIM_PATH);
#endif
    for (const char* program : programs) {
        SCOPED_TRACE(program);
        Child child({"--help"}, program);
        ASSERT_EQ(child.finish(), 0);
        std::istringstream lines(child.out);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Columns: UTF-8 lead bytes (the help is ASCII today).
            const auto columns =
                std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
            EXPECT_LE(columns, 80) << line;
            EXPECT_TRUE(line.empty() || line.back() != ' ') << "trailing blank: " << line;
            for (const char* note : {"Needs:", "Excludes:", "REQUIRED", "Env:", " in [", ":INT",
                                     ":UINT", ":FLOAT", "=3C000200"})
                EXPECT_EQ(line.find(note), std::string::npos) << line;
        }
        EXPECT_GT(count, 10) << child.out;
    }
}

#ifdef _WIN32
// The manifest is in the executable (a resource left in a static library is
// not): UTF-8 as the ANSI code page, and long paths.
TEST(CliHelp, TheWindowsProgramCarriesItsManifest) {
    const HMODULE exe = LoadLibraryExA(Q4M_CLI_PATH, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(exe, nullptr);
    const HRSRC found = FindResourceA(exe, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
    ASSERT_NE(found, nullptr);
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(exe, found)));
    const std::string manifest(bytes, SizeofResource(exe, found));
    FreeLibrary(exe);
    for (const char* setting :
         {">UTF-8</activeCodePage>", ">true</longPathAware>", "\"asInvoker\""})
        EXPECT_NE(manifest.find(setting), std::string::npos) << setting;
}

// Output files where the narrow Windows functions fail: under a name the ANSI
// code page cannot spell, and in a folder past MAX_PATH (the old save gave
// GetTempFileNameW a MAX_PATH buffer there and crashed). Each output is
// written whole under the name given; in a folder that does not exist the
// program refuses with exit 2 and one line that spells the name right.
TEST_F(CliRun, OutputsUnderNonAnsiNamesAndInFoldersPastMaxPathAreWritten) {
    using q4m::platform::win32::systemPath;
    std::string longFolder = dir_.string();
    while (longFolder.size() < 400) {
        longFolder += "\\" + std::string(60, 'd');
        ASSERT_TRUE(CreateDirectoryW(systemPath(longFolder).c_str(), nullptr)) << longFolder;
    }
    const std::string japanese = dir_.string() + "\\\u65E5\u672C";  // 日本
    const std::string cyrillic =
        dir_.string() + "\\\u0414\u0430\u043D\u043D\u044B\u0435";  // Данные
    ASSERT_TRUE(CreateDirectoryW(systemPath(japanese).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(systemPath(cyrillic).c_str(), nullptr));
    const auto read = [](const std::string& name) { return readFile(systemPath(name)); };

    for (const std::string& folder : {longFolder, japanese, cyrillic}) {
        SCOPED_TRACE(folder);
        const std::string trace = folder + "\\t\u00E9.txt";
        const std::string flash = folder + "\\\u30D5.bin";
        const CliResult run = runCli({"--simulate", "--trace", trace, "--sim-flash-out", flash});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(read(flash) == expectedFlash());
        const Bytes traced = read(trace);
        const std::string text(traced.begin(), traced.end());
        EXPECT_NE(text.find("--sim-flash-out " + flash), std::string::npos)
            << "the command line comes through as given";
        EXPECT_FALSE(readTrace(systemPath(trace)).empty());

        for (const char* option : {"--trace", "--sim-flash-out"}) {
            const std::string missing = folder + "\\missing\\x.bin";
            const CliResult refused = runCli({"--simulate", option, missing});
            EXPECT_EQ(refused.status, 2) << option;
            EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
            EXPECT_NE(refused.err.find(option), std::string::npos) << refused.err;
            EXPECT_NE(refused.err.find(missing), std::string::npos) << refused.err;
        }
    }
    // The standard library's remove_all stops at MAX_PATH.
    for (std::string folder = longFolder; folder.size() > dir_.string().size();
         folder.erase(folder.rfind('\\'))) {
        for (const char* name : {"\\t\u00E9.txt", "\\\u30D5.bin"})
            DeleteFileW(systemPath(folder + name).c_str());
        RemoveDirectoryW(systemPath(folder).c_str());
    }
}
#endif

#ifndef _WIN32  // reads the signal mask from /proc
// Signals are taken over from the first line of main: one that comes while the
// program still reads its command line, or any time after, cancels (130)
// instead of killing the process. A long command line keeps the program in
// its start for a while.
TEST_F(CliRun, SignalsAreHeldFromTheStartAndEarlyOnesCancel) {
    std::vector<std::string> args{"--simulate", "--sim-flash-out", path("flash.bin")};
    args.insert(args.end(), 20000, "--sim-chatter");

    // Held before the command line is read: even one that is refused ends
    // with them held.
    auto refused = args;
    refused.push_back("--frobnicate");
    Child bad(refused);
    EXPECT_TRUE(bad.waitForSignalsBlocked());
    EXPECT_EQ(bad.finish(), 2);

    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE(round);
        Child child(args);
        ASSERT_TRUE(child.waitForSignalsBlocked()) << child.err;
        std::this_thread::sleep_for(std::chrono::microseconds(250 * round));
        child.signal(round % 2 ? SIGINT : SIGTERM);
        EXPECT_EQ(child.finish(), 130);
        // A late round may find the device already rewriting.
        EXPECT_TRUE(child.err == "cancelled\n" ||
                    child.err == "cancelled\n" + std::string(NeedsRerun) + "\n")
            << child.err;
    }
}
#endif

#ifndef _WIN32  // reads the signal mask from /proc
// Whether the process has taken sig over (blocked, to wait for it, or caught):
// before that the system's default action ends it, which no program can stop.
// A process that has already ended counts as having taken it over.
bool takenOver(long pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const unsigned long long bit = 1ull << (sig - 1);
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return true;
        if (line.rfind("SigBlk:", 0) != 0 && line.rfind("SigCgt:", 0) != 0) continue;
        if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
    }
    return false;
}

// A cancel at any moment of a run, the first milliseconds included: the
// program ends with 130 (or 0 when the update had finished), and a recovery
// run from the flash it saved leaves the exact flash map. How long the cancels
// took is printed, not bounded: it includes the flash file's save and sync,
// which the disk decides, and a loaded machine stretches both.
TEST_F(CliRun, CancelAtAnyMomentEndsTheRunAndRecoveryRestoresTheFlash) {
    // How long a whole run takes here, to spread the moments over it.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(runCli({"--simulate"}).status, 0);
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);

    // Moments after the start, and after the program took the signals over.
    struct Moment {
        std::chrono::milliseconds after;
        bool fromTakeOver = false;
    };
    std::vector<Moment> moments{{0ms},  {1ms},       {2ms},       {5ms},      {10ms},
                                {20ms}, {0ms, true}, {1ms, true}, {5ms, true}};
    std::mt19937 random(14);
    const int stride = q4m::test::sweepStride();
    for (int i = 0; i < 8; ++i) {
        const std::chrono::milliseconds after(random() % (whole.count() * 6 / 5 + 1));
        if (i % stride == 0) moments.push_back({after});
    }

    int cancelled = 0, finished = 0, early = 0;
    auto longest = 0ms;
    for (std::size_t i = 0; i < moments.size(); ++i) {
        const int sig = i % 2 == 0 ? SIGINT : SIGTERM;
        const Moment& moment = moments[i];
        SCOPED_TRACE(::testing::Message()
                     << (sig == SIGINT ? "SIGINT " : "SIGTERM ") << moment.after.count() << " ms "
                     << (moment.fromTakeOver ? "after the program took the signals over"
                                             : "after the start")
                     << ", a whole run takes " << whole.count() << " ms");
        fs::remove(path("cut.bin"));
        fs::remove(path("recovered.bin"));
        Child child({"--simulate", "--sim-flash-out", path("cut.bin")});
        if (moment.fromTakeOver) {
            ASSERT_TRUE(child.waitForSignalsBlocked()) << child.err;
        }
        std::this_thread::sleep_for(moment.after);
        const bool handled = takenOver(child.pid(), sig);
        child.signal(sig);
        const auto signalled = std::chrono::steady_clock::now();
        const int status = child.finish();
        const auto took = std::chrono::steady_clock::now() - signalled;
        if (status == -1 && !handled) {
            ++early;  // still loading: the signal's default action, as for any program
        } else {
            EXPECT_TRUE(status == 130 || status == 0) << status << ": " << child.err;
        }
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(took));
        cancelled += status == 130;
        finished += status == 0;

        // A run killed before it could save starts its recovery from the fresh device.
        std::vector<std::string> args{"--simulate", "--sim-flash-out", path("recovered.bin")};
        if (fs::exists(path("cut.bin"))) {
            args.push_back("--sim-flash-in");
            args.push_back(path("cut.bin"));
        }
        const CliResult recovered = runCli(args);
        ASSERT_EQ(recovered.status, 0) << recovered.err;
        EXPECT_TRUE(readFile(path("recovered.bin")) == expectedFlash());
    }
    std::printf(
        "cancel sweep: %zu runs, %d cancelled, %d had finished, %d ended by the signal before "
        "the program had taken it over; the longest from signal to exit %lld ms\n",
        moments.size(), cancelled, finished, early, static_cast<long long>(longest.count()));
    // A signal right after the take-over comes long before a run can finish.
    EXPECT_GT(cancelled, 0) << "no signal cancelled a run";
}
#endif

// --- the pieces ----------------------------------------------------------

#ifndef _WIN32  // POSIX signals sent to this process
// The second signal ends the program with 130, at once, or, while a save is
// under way, as soon as the save is done; never in the middle of it.
TEST(SignalWatcherDeathTest, SecondSignalWaitsForADeferredExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto waitForCount = [](q4m::cli::SignalWatcher& w, int n) {
        const auto until = std::chrono::steady_clock::now() + Deadline;
        while (w.signalCount() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
    };
    EXPECT_EXIT(
        {
            q4m::cli::SignalWatcher watcher;
            watcher.deferExit();
            kill(getpid(), SIGINT);
            kill(getpid(), SIGTERM);
            waitForCount(watcher, 2);
            std::fprintf(stderr, "saved after %d signals\n", watcher.signalCount());
            watcher.allowExit();
            std::fprintf(stderr, "not reached\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(130), "saved after 2 signals\n$");
    EXPECT_EXIT(
        {
            q4m::cli::SignalWatcher watcher;
            kill(getpid(), SIGINT);
            waitForCount(watcher, 1);  // two pending SIGINTs would be one
            kill(getpid(), SIGINT);
            waitForCount(watcher, 2);  // the watcher's _exit ends the wait
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(130), "");
}
#endif

#ifdef _WIN32
// After a console close, logoff or shutdown the system ends the process as
// soon as the handler returns: the handler cancels the run, then returns only
// once the program says its files are finished.
TEST(SignalWatcher, ConsoleCloseCancelsAndHoldsTheProcessUntilTheFilesAreFinished) {
    using q4m::cli::SignalWatcher;
    for (const DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
        SCOPED_TRACE(event);
        SignalWatcher signals;
        std::atomic<bool> cancelled{false}, returned{false};
        ASSERT_TRUE(signals.armWith([] { return true; }, [&] { cancelled = true; }));
        std::thread console([&] {
            EXPECT_TRUE(SignalWatcher::consoleHandler(event));
            returned = true;
        });
        while (!cancelled) std::this_thread::yield();
        signals.disarm();
        signals.deferExit();  // the save, as the program does it
        signals.allowExit();
        EXPECT_FALSE(returned) << "let the process end before the files were finished";
        signals.finished();
        console.join();
        EXPECT_TRUE(signals.signalled());
    }
}
#endif

#if defined(O_TMPFILE) && !defined(_WIN32)
// Where the file system makes files without a name, a save's new file has
// none until the moment of its rename: a save killed while writing (SIGKILL,
// a power cut) leaves no temporary file behind, and neither does an
// abandoned one.
TEST(FlashFile, TheNewFileIsNamelessUntilItsRename) {
    const fs::path dir = q4m::test::makeTempDirectory("q4m-save");
    ASSERT_FALSE(dir.empty());
    const int probe = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (probe < 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << "this file system makes no file without a name";
    }
    ::close(probe);
    auto names = [&dir] {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(dir)) found.push_back(e.path().filename());
        return found;
    };
    const std::string target = (dir / "flash.bin").string();
    struct Case {
        const char* name;
        bool targetThere, goOn;
    };
    for (const Case& c : {Case{"new file", false, true}, Case{"replaced file", true, true},
                          Case{"abandoned save", true, false}}) {
        SCOPED_TRACE(c.name);
        fs::remove(target);
        if (c.targetThere) std::ofstream(target, std::ios::binary) << "old";
        const auto before = names();
        std::vector<std::string> during;
        std::string error;
        const Bytes data(1 << 20, 0xA5);
        const bool saved = q4m::sim::writeFileAtomically(target, data, &error, [&] {
            during = names();
            return c.goOn;
        });
        EXPECT_EQ(saved, c.goOn) << error;
        EXPECT_EQ(during, before) << "the new file had a name before its rename";
        EXPECT_EQ(names(), (c.targetThere || c.goOn ? std::vector<std::string>{"flash.bin"}
                                                    : std::vector<std::string>{}));
        EXPECT_EQ(fs::file_size(target), c.goOn ? data.size() : 3u);
    }
    fs::remove_all(dir);
}
#endif

// What the tool says of a run's end, for each way the flash was checked or
// not: the JSON result's words, the lone run's lines and the table's row.
TEST(RunReport, EachCheckOfTheFlashIsSaidInEveryView) {
    using q4m::cli::DeviceOutcome;
    using q4m::engine::RunResult;
    using Proof = RunResult::Proof;
    using Verification = RunResult::Verification;
    auto outcome = [](RunResult::Kind kind, Verification verification, Proof proof) {
        DeviceOutcome o;
        o.outName = o.inName = "VEXA Q Series";
        o.exit = kind == RunResult::Kind::Completed   ? q4m::cli::ExitCompleted
                 : kind == RunResult::Kind::Cancelled ? q4m::cli::ExitCancelled
                                                      : q4m::cli::ExitUpdateFailed;
        o.result.kind = kind;
        o.result.verification = verification;
        o.result.proof = proof;
        o.result.bootRowsSkipped = false;
        o.rewriting = true;
        o.seconds = 12;
        return o;
    };
    using K = RunResult::Kind;
    DeviceOutcome strict = outcome(K::Completed, Verification::NotVerified, Proof::NotProven);
    strict.notVerified = true;
    strict.exit = q4m::cli::ExitUpdateFailed;
    DeviceOutcome differs = outcome(K::Failed, Verification::NotAsked, Proof::Proven);
    differs.result.fail(q4m::engine::StringId::VerifyFailed);
    differs.result.failedAt = 0x23010;
    const char* const null = nullptr;
    struct Case {
        const char* name;
        DeviceOutcome o;
        const char *result, *verification, *proof, *reason;
        bool needsRerun;
        const char *text, *check, *summaryEnd;
    };
    const Case cases[] = {
        {"proven", outcome(K::Completed, Verification::NotAsked, Proof::Proven), "completed",
         "proof-only", "proven", null, false, "Version update completed.", "",
         "sent again, every block proven in place."},
        {"not proven", outcome(K::Completed, Verification::NotAsked, Proof::NotProven), "completed",
         null, "not-proven", null, false, "Version update completed.",
         "not proven: the device does not answer read-back", "sent again, blocks not proven."},
        {"--no-proof", outcome(K::Completed, Verification::NotAsked, Proof::Off), "completed", null,
         "off", null, false, "Version update completed.", "", "sent again, proof off."},
        {"verified", outcome(K::Completed, Verification::Verified, Proof::Proven), "completed",
         "verified", "proven", null, false, "Version update completed.", "Flash memory verified.",
         "sent again, flash verified."},
        {"not verified, best-effort",
         outcome(K::Completed, Verification::NotVerified, Proof::NotProven), "completed",
         "not-verified", "not-proven", null, false, "Version update completed.",
         "not verified: the device does not answer read-back", "sent again, flash not verified."},
        {"not verified, strict", strict, "failed", "not-verified", "not-proven",
         "UpdatedNotVerified", false,
         "Flash memory updated but not verified: the device does not answer read-back.",
         "not verified: the device does not answer read-back", "sent again, flash not verified."},
        {"verification failed", differs, "failed", "failed", null, "VerifyFailed", true,
         "Verification failed at address 0x23010.", "", "sent again."},
        {"cancelled", outcome(K::Cancelled, Verification::NotAsked, Proof::Off), "cancelled", null,
         null, null, true, "cancelled", "", "sent again."},
    };
    auto word = [](const nlohmann::json& v) {
        return v.is_null() ? std::string("null") : v.get<std::string>();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json fields = q4m::cli::resultObject(c.o);
        EXPECT_EQ(fields["result"], c.result);
        EXPECT_EQ(word(fields["verification"]), c.verification ? c.verification : "null");
        EXPECT_EQ(word(fields["proof"]), c.proof ? c.proof : "null");
        EXPECT_EQ(fields.value("reason", "none"), c.reason ? c.reason : "none");
        EXPECT_EQ(fields["needs_rerun"], c.needsRerun);
        EXPECT_EQ(fields["text"], c.text);
        EXPECT_EQ(q4m::cli::outcomeText(c.o), c.text);
        EXPECT_EQ(q4m::cli::checkText(c.o.result), c.check);
        EXPECT_TRUE(q4m::cli::summaryLine(c.o).ends_with(c.summaryEnd))
            << q4m::cli::summaryLine(c.o);
        // The table's row: the outcome, the check's words where the run counts.
        const std::string table = q4m::cli::summaryTable({c.o}, 1000);  // no line wrapped
        const std::string row = table.substr(table.find('\n') + 1);
        std::string end = c.text;
        if (c.needsRerun) end += " (needs the update run again)";
        if (c.o.exit == q4m::cli::ExitCompleted && *c.check) end += std::string(" ") + c.check;
        EXPECT_TRUE(row.ends_with(end + "\n")) << row;
    }
}

TEST(TraceWriter, LinesFromConcurrentSendersStayWholeAndInOrderPerThread) {
    const auto file =
        fs::temp_directory_path() / ("q4m-trace-" + std::to_string(q4m::test::currentProcessId()));
    q4m::cli::TraceWriter trace;
    ASSERT_TRUE(trace.open(file.string()));
    trace.comment("header");
    trace.start();
    constexpr int Threads = 4, PerThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&trace, t] {
            for (int i = 0; i < PerThread; ++i) {
                const Bytes message{0xF0,
                                    static_cast<std::uint8_t>(t),
                                    static_cast<std::uint8_t>(i >> 7),
                                    static_cast<std::uint8_t>(i & 0x7F),
                                    0xAB,
                                    0xF7};
                trace.record(t % 2 == 0, message);
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(trace.close());

    std::ifstream in(file);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "# header");
    std::vector<int> next(Threads, 0);
    int count = 0;
    for (; std::getline(in, line); ++count) {
        const auto dot = line.find('.');
        ASSERT_NE(dot, std::string::npos);
        EXPECT_EQ(line.find(' '), dot + 4) << "three decimals: " << line;
        const auto record = q4m::cli::parseTraceLine(line);
        ASSERT_TRUE(record) << line;
        EXPECT_NE(line.find("AB F7"), std::string::npos) << "upper-case hex: " << line;
        const int t = record->bytes[1];
        EXPECT_EQ(record->outbound, t % 2 == 0);
        EXPECT_EQ(record->bytes[2] << 7 | record->bytes[3], next[static_cast<std::size_t>(t)]++);
    }
    EXPECT_EQ(count, Threads * PerThread);
    in.close();  // Windows removes no file that is still open
    fs::remove(file);
}

TEST(TraceWriter, ParserRejectsMalformedLines) {
    for (const char* bad : {"", "# 1.000 > F0", "1.000 > ", "1.000 = F0 F7", "x > F0",
                            "1.000 > F0  F7", "1.000 > F0 F", "1.000 > f0 F7", "1.000 > F0 F7 ",
                            "-1.000 > F0 F7", "-0.000 < F7", "nan > F0 F7", "inf < F7"}) {
        EXPECT_FALSE(q4m::cli::parseTraceLine(bad)) << bad;
    }
    const auto good = q4m::cli::parseTraceLine("12.345 < F0 7E 00 F7");
    ASSERT_TRUE(good);
    EXPECT_DOUBLE_EQ(good->ms, 12.345);
    EXPECT_FALSE(good->outbound);
    EXPECT_EQ(good->bytes, (Bytes{0xF0, 0x7E, 0x00, 0xF7}));
}

// Captures what a TerminalView prints.
struct Streams {
    Streams() : out(std::tmpfile()), err(std::tmpfile()) {}
    ~Streams() {
        std::fclose(out);
        std::fclose(err);
    }
    static std::string text(std::FILE* f) {
        std::fflush(f);
        std::rewind(f);
        std::string s;
        for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
        return s;
    }
    std::FILE* out;
    std::FILE* err;
};

// What the engine shows for one written image of 29 blocks.
void showImageWrite(q4m::engine::UpdateView& view) {
    view.setStepText("3/8");
    view.setProgressRange(0, 29 * 4096);
    for (int block = 0; block < 29; ++block) {
        view.setStatusText(q4m::engine::dataTransmitText(block * 4096, 29 * 4096));
        view.setProgressPos((block + 1) * 4096);
    }
}

TEST(TerminalView, PlainOutputHasLinesPerStepAndQuarterNotPerBlock) {
    Streams s;
    q4m::cli::TerminalView view(s.out, s.err, false);
    showImageWrite(view);
    const std::string out = Streams::text(s.out);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;  // start, 25, 50, 75, 100 %
    EXPECT_NE(out.find("(100%)"), std::string::npos);
    EXPECT_EQ(out.find('\r'), std::string::npos);
}

// Every plain line that shows numbers "a / b" and a percentage shows the
// percentage of those numbers, for images of one block and of many (a
// status names the block about to go, the progress moves once it is done).
TEST(TerminalView, PlainLinesGiveThePercentageOfTheirOwnNumbers) {
    for (const int blocks : {1, 2, 29}) {
        SCOPED_TRACE(::testing::Message() << blocks << " blocks");
        Streams s;
        q4m::cli::TerminalView view(s.out, s.err, false);
        view.setStepText("3/8");
        view.setProgressRange(0, blocks * 4096);
        for (int block = 0; block < blocks; ++block) {
            view.setStatusText(q4m::engine::dataTransmitText(block * 4096, blocks * 4096));
            view.setProgressPos((block + 1) * 4096);
        }
        std::istringstream out(Streams::text(s.out));
        int checked = 0;
        for (std::string line; std::getline(out, line);) {
            int done = 0, total = 0;
            int percent = 0;
            const auto open = line.rfind(" (");
            const auto slash = line.rfind(" / ");
            if (open == std::string::npos || slash == std::string::npos) continue;
            const auto numberStart = line.find_last_of(' ', slash - 1) + 1;
            ASSERT_EQ(
                std::sscanf(line.c_str() + numberStart, "%d / %d (%d%%)", &done, &total, &percent),
                3)
                << line;
            EXPECT_EQ(percent, done * 100 / total) << line;
            ++checked;
        }
        EXPECT_GT(checked, 0);
    }
}

TEST(TerminalView, TtyOutputRedrawsOneLineInPlace) {
    Streams s;
    q4m::cli::TerminalView view(s.out, s.err, true);
    showImageWrite(view);
    std::string out = Streams::text(s.out);
    EXPECT_EQ(out.find('\n'), std::string::npos);
    EXPECT_GE(std::count(out.begin(), out.end(), '\r'), 29);
    EXPECT_NE(out.find("\x1b[K"), std::string::npos);
    view.finish();
    out = Streams::text(s.out);
    EXPECT_EQ(out.back(), '\n');
}

TEST(TerminalView, AnErrorGoesToTheErrorStreamAfterTheDrawnLineIsEnded) {
    using q4m::engine::StringId;
    Streams s;
    q4m::cli::TerminalView view(s.out, s.err, true);
    view.setStatusText(q4m::engine::loadString(StringId::ErasingFlash));
    view.showError(StringId::TimeOutErase);
    view.endBusy();
    EXPECT_EQ(Streams::text(s.err), "Error: Time out error(3)\n");
    EXPECT_EQ(Streams::text(s.out).back(), '\n') << "the drawn line is ended first";
}

// Twenty devices' table fits 80 columns, whatever their ports are called and
// however long their results: a result too long for its column is wrapped
// under it, nothing of it lost.
TEST(SummaryTable, TwentyDevicesFitEightyColumns) {
    using q4m::cli::DeviceOutcome;
    using q4m::engine::RunResult;
    std::vector<DeviceOutcome> outcomes;
    for (int device = 1; device <= 20; ++device) {
        DeviceOutcome o;
        o.device = device;
        // The generic Japanese name: wide characters, two columns each.
        const auto base =
            device % 2 ? q4m::engine::DevicePortName : q4m::engine::GenericJapanesePortName;
        o.outName = o.inName = q4m::engine::withInstanceSuffix(base, device);
        o.seconds = 3723;  // 1:02:03
        o.result.resent = 12345;
        o.result.identity = q4m::engine::DeviceIdentity{0x3C, 0x00, 0x02, 0x00};
        o.exit = q4m::cli::ExitUpdateFailed;
        o.result.kind = RunResult::Kind::Completed;
        o.result.verification = RunResult::Verification::NotVerified;
        o.notVerified = true;  // the longest text there is
        if (device % 3 == 0) {
            o.result.kind = RunResult::Kind::Failed;
            o.result.fail(q4m::engine::StringId::UseUpdateMode);
            o.notVerified = false;
            o.rewriting = true;
        }
        outcomes.push_back(o);
    }
    const std::string table = q4m::cli::summaryTable(outcomes);
    std::istringstream lines(table);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_LE(q4m::cli::displayWidth(line), 80) << line;
        EXPECT_TRUE(line.empty() || line.back() != ' ') << "trailing blank: " << line;
    }
    EXPECT_GT(count, 21) << "long results wrapped: " << table;
    std::vector<std::string> rows;
    std::istringstream again(table);
    for (std::string line; std::getline(again, line);) {
        if (line.starts_with(" "))
            rows.back() += " " + line.substr(line.find_first_not_of(' '));
        else
            rows.push_back(line);
    }
    ASSERT_EQ(rows.size(), 21u) << table;
    EXPECT_TRUE(rows[1].ends_with(
        "Flash memory updated but not verified: the device does not answer read-back."))
        << rows[1];
    EXPECT_TRUE(
        rows[3].ends_with("Please use the firmware update mode. (needs the update run again)"))
        << rows[3];
}

// Several devices on a terminal: a board of lines redrawn in place where
// every line fits on the screen; on a shorter terminal plain lines led by
// each device's number, so that each device's line stays whole in the
// scrollback instead of redraws landing on the wrong lines.
TEST(Views, AShortTerminalGetsPlainLinesForEveryDevice) {
    q4m::cli::CliOptions options;
    options.all = true;
    constexpr int Devices = 20;
    struct Case {
        q4m::cli::TerminalGeometry terminal;
        bool board;
    } cases[] = {
        {{80, 10}, false},       // shorter than the devices
        {{80, Devices}, false},  // no line left for the cursor below the board
        {{80, Devices + 1}, true},
        {{80, std::nullopt}, true},             // a terminal that does not say: as before
        {{std::nullopt, std::nullopt}, false},  // no terminal
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.terminal.height.value_or(-1) << " lines");
        EXPECT_EQ(q4m::cli::boardFits(c.terminal, Devices), c.board);
        Streams s;
        {
            q4m::cli::Views views(options, Devices, s.out, c.terminal);
            for (int device = 1; device <= Devices; ++device)
                showImageWrite(views.make(device, device - 1));
            for (int device = 1; device <= Devices; ++device) views.view(device - 1).finish();
        }
        const std::string out = Streams::text(s.out);
        EXPECT_EQ(out.find("\x1b["), c.board ? out.find("\x1b[") : std::string::npos);
        if (c.board) {
            EXPECT_NE(out.find("\x1b["), std::string::npos);
            continue;
        }
        for (int device = 1; device <= Devices; ++device) {
            // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict,
            // wrongly) on "[" + std::to_string(...).
            std::string lead = "[";
            lead += std::to_string(device);
            lead += "] 3/8 ";
            EXPECT_NE(out.find("\n" + lead), std::string::npos) << lead;
        }
    }
}

// A port that cannot be opened: the program's own text, then the platform's
// reason on a line of its own when it gave one.
TEST(TerminalView, AnOpenFailureShowsThePlatformsReasonUnderTheProgramsText) {
    using q4m::engine::StringId;
    struct Case {
        std::string reason;
        std::string err;
    } cases[] = {
        {"", "Error: Can't open MIDI Out device.\n"},
        {"The MIDI device is in use by another program.",
         "Error: Can't open MIDI Out device.\n  The MIDI device is in use by another program.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        Streams s;
        q4m::cli::TerminalView view(s.out, s.err, false);
        view.showError(StringId::CantOpenMidiOut, c.reason);
        EXPECT_EQ(Streams::text(s.err), c.err);
    }
}

TEST(PortSelect, IndexNameOrASingleMatchOfTheDeviceNames) {
    const std::vector<std::string> names{"Midi Through",
                                         "USB Audio Device",
                                         "VEXA Q Series",
                                         "VEXA Q Series (3)",
                                         "usb audio device (3)",
                                         "Dup",
                                         "Dup"};
    struct Case {
        std::optional<std::string> spec;
        int instance;
        int index;  // -1: an error is expected
    };
    const std::vector<Case> cases{
        {"0", 1, 0},
        {"6", 1, 6},
        {"7", 1, -1},
        {"VEXA Q Series", 1, 2},
        {"vexa q series", 1, -1},
        {"Dup", 1, -1},         // two ports share the name
        {std::nullopt, 1, -1},  // two ports match the device's names: ambiguous
        {std::nullopt, 3, 3},   // only the exact " (3)" names count
        {std::nullopt, 2, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec.value_or("<rule>") + " instance " + std::to_string(c.instance));
        const auto choice = q4m::cli::choosePort(names, c.spec, c.instance, "MIDI IN", "--in");
        EXPECT_EQ(choice.index, c.index);
        EXPECT_EQ(choice.error.empty(), c.index >= 0) << choice.error;
    }
}

// ALSA addresses as aconnect -l and amidi -l write them pick the port that
// has them; a name still comes first, and digits alone stay an index.
TEST(PortSelect, AlsaAddressesInEitherToolsSpelling) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> spellings{
        {"20:0", "20:0"},
        {"020:00", "20:0"},
        {"hw:1,0,0", "hw:1,0,0"},
        {"hw:1,0", "hw:1,0,0"},
        {"hw:1,2,3", "hw:1,2,3"},
        {"hw:1", std::nullopt},
        {"hw:1,0,0,0", std::nullopt},
        {"hw:a,0", std::nullopt},
        {"20:", std::nullopt},
        {":0", std::nullopt},
        {"20:0:1", std::nullopt},
        {"1234:0", std::nullopt},
        {"hw:1,-1", std::nullopt},
        {"20", std::nullopt},
        {"VEXA Q Series", std::nullopt},
    };
    for (const auto& [text, canonical] : spellings)
        EXPECT_EQ(q4m::cli::canonicalAddress(text), canonical) << text;

    const std::vector<std::string> names{"Midi Through", "VEXA Q Series", "Other", "20:0", "Dup"};
    const std::vector<std::vector<std::string>> addresses{
        {"14:0"}, {"hw:1,0,0", "20:0"}, {"hw:1,0,1", "20:1"}, {"128:0"}, {"hw:2,0,0"}};
    struct Case {
        std::string spec;
        int index;  // -1: an error is expected
    };
    const std::vector<Case> cases{
        {"hw:1,0,0", 1}, {"hw:1,0", 1}, {"hw:1,0,1", 2}, {"20:1", 2},
        {"14:0", 0},     {"20:0", 3},  // the port named so, before the address
        {"hw:3,0", -1},  {"21:0", -1},  {"0", 0},        {"hw:2,0,0", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        const auto choice = q4m::cli::choosePort(names, c.spec, 1, "MIDI OUT", "--out", addresses);
        EXPECT_EQ(choice.index, c.index);
        EXPECT_EQ(choice.error.empty(), c.index >= 0) << choice.error;
    }
    // Without addresses (another platform) an address matches nothing.
    EXPECT_EQ(q4m::cli::choosePort(names, "hw:1,0", 1, "MIDI IN", "--in").index, -1);
}

}  // namespace
