#include "tools/cli/run_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/run_history.h"
#include "engine/strings.h"
#include "tools/cli/json_view.h"
#include "tools/cli/progress_text.h"

namespace q4m::cli {

namespace {

using Kind = engine::RunResult::Kind;
using Proof = engine::RunResult::Proof;
using Verification = engine::RunResult::Verification;

std::string text(engine::StringId id) {
    return std::string(engine::loadString(id));
}

const char* resultName(const DeviceOutcome& o) {
    switch (o.exit) {
        case ExitCompleted:
            return "completed";
        case ExitCancelled:
            return "cancelled";
        case ExitNoPort:
            return "no-port";
        case ExitBadUsage:
            return "bad-usage";
        default:
            return "failed";
    }
}

const char* bootRowsText(const engine::RunResult& r) {
    if (!r.bootRowsSkipped) return "boot rows not reached";
    return *r.bootRowsSkipped ? "boot rows skipped" : "boot rows written";
}

// How the flash was checked, as the summary line ends; empty for a run that
// did not complete (its outcome says why).
const char* checkClause(const engine::RunResult& r) {
    if (!r.completed()) return "";
    if (r.verification == Verification::Verified) return ", flash verified";
    if (r.verification == Verification::NotVerified) return ", flash not verified";
    switch (r.proof) {
        case Proof::Proven:
            return ", every block proven in place";
        case Proof::NotProven:
            return ", blocks not proven";
        case Proof::Off:
            break;
    }
    return ", proof off";
}

// text in a column of width, left-aligned (or right-aligned).
std::string column(const std::string& text, std::size_t width, bool right = false) {
    const std::string fill(width > text.size() ? width - text.size() : 0, ' ');
    std::string out;
    out.append(right ? fill : text).append(right ? text : fill);
    return out;
}

}  // namespace

std::string outcomeText(const DeviceOutcome& o) {
    if (o.exit == ExitCompleted) return text(engine::StringId::UpdateCompleted);
    if (!o.problem.empty()) return o.problem;
    if (o.notVerified) return text(engine::StringId::UpdatedNotVerified);
    if (o.exit == ExitCancelled) return "cancelled";
    if (o.result.kind == Kind::Failed) return app::resultText(o.result, engine::currentLanguage());
    return "the update did not complete";
}

std::string checkText(const engine::RunResult& r) {
    if (!r.completed()) return {};
    if (r.verification == Verification::Verified) return text(engine::StringId::Verified);
    if (r.verification == Verification::NotVerified) return text(engine::StringId::NotVerified);
    if (r.proof == Proof::NotProven) return text(engine::StringId::NotProven);
    return {};
}

nlohmann::json resultObject(const DeviceOutcome& o) {
    using nlohmann::json;
    json fields{{"result", resultName(o)},
                {"exit", o.exit},
                {"text", outcomeText(o)},
                {"out", o.outName},
                {"in", o.inName},
                {"seconds", std::round(o.seconds * 1000) / 1000},
                {"resent", o.result.resent},
                // The device's update completed even where the run does not
                // count (a strict --verify unanswered, a trace or flash file lost).
                {"needs_rerun", !o.result.completed() && o.rewriting}};
    fields["identity"] =
        o.result.identity ? json(app::identityText(o.result.identity)) : json(nullptr);
    fields["boot_rows"] = !o.result.bootRowsSkipped   ? json(nullptr)
                          : *o.result.bootRowsSkipped ? json("skipped")
                                                      : json("written");
    if (o.problem.empty()) {
        if (o.result.kind == Kind::Failed) fields["reason"] = stringName(o.result.text);
        if (o.result.kind == Kind::Failed && !o.timeOutHint.empty() &&
            (o.result.text == engine::StringId::TimeOutIdentity ||
             o.result.text == engine::StringId::TimeOutBlock ||
             o.result.text == engine::StringId::TimeOutErase))
            fields["hint"] = o.timeOutHint;
        if (o.notVerified) fields["reason"] = stringName(engine::StringId::UpdatedNotVerified);
    }
    // Without --verify, a landing proof that showed every block stands for it.
    const char* verification = app::verificationWord(o.result);
    if (!verification && o.result.completed() && o.result.proof == Proof::Proven)
        verification = "proof-only";
    fields["verification"] = verification ? json(verification) : json(nullptr);
    fields["proof"] = o.result.completed() ? json(app::proofWord(o.result.proof)) : json(nullptr);
    return fields;
}

std::string summaryLine(const DeviceOutcome& o) {
    if (o.seconds <= 0) return {};
    std::string line(o.exit == ExitCompleted ? "Completed" : "Ended");
    line.append(" after ")
        .append(formatDuration(o.seconds))
        .append(": ")
        .append(bootRowsText(o.result))
        .append(", ")
        .append(std::to_string(o.result.resent))
        .append(" sent again")
        .append(checkClause(o.result))
        .append(".");
    return line;
}

std::string summaryTable(const std::vector<DeviceOutcome>& outcomes) {
    std::size_t portWidth = 4;
    for (const auto& o : outcomes) portWidth = std::max(portWidth, o.outName.size());
    std::string table;
    table.append(column("device", 6))
        .append("  ")
        .append(column("port", portWidth))
        .append("  ")
        .append(column("identity", 8))
        .append("  ")
        .append(column("time", 7))
        .append("  ")
        .append(column("re-sent", 7, true))
        .append("  result\n");
    for (const auto& o : outcomes) {
        table.append(column(std::to_string(o.device), 6))
            .append("  ")
            .append(column(o.outName.empty() ? "-" : o.outName, portWidth))
            .append("  ")
            .append(column(app::identityText(o.result.identity), 8))
            .append("  ")
            .append(column(formatDuration(o.seconds), 7))
            .append("  ")
            .append(column(std::to_string(o.result.resent), 7, true))
            .append("  ")
            .append(outcomeText(o));
        if (!o.result.completed() && o.rewriting) table.append(" (needs the update run again)");
        const std::string checked = checkText(o.result);
        if (o.exit == ExitCompleted && !checked.empty()) table.append(" ").append(checked);
        table.append("\n");
    }
    return table;
}

}  // namespace q4m::cli
