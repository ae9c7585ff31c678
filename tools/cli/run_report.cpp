/*
 * Turns a finished device run, a DeviceOutcome with its engine RunResult, into the words, JSON
 * fields and table the terminal tool prints. outcomeText and checkText are shared pieces that
 * resultObject and summaryTable build on, so a result reads the same in each form. summaryTable
 * sizes its first five columns to their widest cell and wraps the result into the width left.
 */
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

// Every exit code not named here reads "failed".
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

// An unset bootRowsSkipped means the run stopped before it got to the boot rows.
const char* bootRowsText(const engine::RunResult& r) {
    if (!r.bootRowsSkipped) return "boot rows not reached";
    return *r.bootRowsSkipped ? "boot rows skipped" : "boot rows written";
}

// How the flash was checked, as the summary line ends; empty for a run that
// did not complete (its outcome says why).
const char* checkClause(const engine::RunResult& r) {
    // A verification, when there was one, outranks the landing proof; only without one does the
    // proof decide, and Proof::Off falls through to ", proof off".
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
std::string column(const std::string& text, int width, bool right = false) {
    const int shown = displayWidth(text);
    const std::string fill(static_cast<std::size_t>(std::max(0, width - shown)), ' ');
    std::string out;
    out.append(right ? fill : text).append(right ? text : fill);
    return out;
}

}  // namespace

// The first match wins: a completed exit, a problem set on the outcome, an unverified update, a
// cancel, the engine's failure text in the current language, and otherwise a generic line.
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
    // seconds is rounded to milliseconds: 1.23456 becomes 1.235.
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
    // null when the run never reached the boot rows, as in bootRowsText.
    fields["boot_rows"] = !o.result.bootRowsSkipped   ? json(nullptr)
                          : *o.result.bootRowsSkipped ? json("skipped")
                                                      : json("written");
    // reason and hint describe the engine's result, so they are left out when a problem already
    // explains the outcome; the not-verified reason, set last, replaces a failure reason.
    if (o.problem.empty()) {
        if (o.result.kind == Kind::Failed) fields["reason"] = stringName(o.result.text);
        // The hint goes only with the three time-out failures, the same ones RunView::hintFor
        // picks.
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
    // A run that did not complete reports its proof as null, just as checkText gives no text for
    // it.
    fields["proof"] = o.result.completed() ? json(app::proofWord(o.result.proof)) : json(nullptr);
    return fields;
}

std::string summaryLine(const DeviceOutcome& o) {
    // Example: "Completed after 1:02:03: boot rows written, 3 sent again, flash verified."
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

std::string summaryTable(const std::vector<DeviceOutcome>& outcomes, int width) {
    // Narrower than this, a result would take more lines than it is worth:
    // long port names give way first.
    constexpr int MinResultWidth = 24;
    constexpr int Gap = 2;
    struct Row {
        std::string device, port, identity, time, resent, result;
    };
    std::vector<Row> rows;
    for (const auto& o : outcomes) {
        Row row{std::to_string(o.device),
                o.outName.empty() ? "-" : o.outName,
                app::identityText(o.result.identity),
                formatDuration(o.seconds),
                std::to_string(o.result.resent),
                outcomeText(o)};
        // The run does not count but the device had begun rewriting, so the table says what
        // needs_rerun says in JSON.
        if (!o.result.completed() && o.rewriting) row.result += " (needs the update run again)";
        const std::string checked = checkText(o.result);
        if (o.exit == ExitCompleted && !checked.empty()) row.result += " " + checked;
        rows.push_back(std::move(row));
    }
    const Row heading{"device", "port", "identity", "time", "re-sent", "result"};
    // Each of the five columns before the result is as wide as the widest of its heading and
    // cells; the result column is not measured but takes whatever width is left.
    int widths[5] = {};
    for (const Row* r : {&heading}) {
        const std::string* cells[] = {&r->device, &r->port, &r->identity, &r->time, &r->resent};
        for (int k = 0; k < 5; ++k) widths[k] = displayWidth(*cells[k]);
    }
    for (const Row& r : rows) {
        const std::string* cells[] = {&r.device, &r.port, &r.identity, &r.time, &r.resent};
        for (int k = 0; k < 5; ++k) widths[k] = std::max(widths[k], displayWidth(*cells[k]));
    }
    auto lead = [&widths] {
        int sum = 0;
        for (const int w : widths) sum += w + Gap;
        return sum;
    };
    // Only the port column shrinks, by what the result lacks, and never below its heading. Example
    // at width 80 with widths {6, 30, 20, 7, 7}: lead is 70 plus five gaps of 2, so 80, leaving 0;
    // port drops by 24 to 6, lead becomes 56 and the result gets 24.
    if (width - lead() < MinResultWidth)
        widths[1] =
            std::max(displayWidth(heading.port), widths[1] - (MinResultWidth - (width - lead())));
    const int resultWidth = std::max(1, width - lead());
    // Continuation lines of a wrapped result start under the result column.
    const std::string indent(static_cast<std::size_t>(lead()), ' ');

    auto line = [&](const Row& r, bool head) {
        std::string text;
        text.append(column(r.device, widths[0]))
            .append(Gap, ' ')
            .append(column(cutToWidth(r.port, widths[1]), widths[1]))
            .append(Gap, ' ')
            .append(column(r.identity, widths[2]))
            .append(Gap, ' ')
            .append(column(r.time, widths[3]))
            .append(Gap, ' ')
            .append(column(r.resent, widths[4], true))
            .append(Gap, ' ');
        // The heading's result is printed as it is; each row's result is wrapped to resultWidth,
        // and its later pieces go on indented lines.
        const auto pieces =
            head ? std::vector<std::string>{r.result} : wrapToWidth(r.result, resultWidth);
        for (std::size_t i = 0; i < pieces.size(); ++i)
            text.append(i ? indent : std::string()).append(pieces[i]).append("\n");
        return text;
    };
    std::string table = line(heading, true);
    for (const Row& r : rows) table += line(r, false);
    return table;
}

std::string completedLine(const std::vector<DeviceOutcome>& outcomes) {
    const auto completed =
        std::count_if(outcomes.begin(), outcomes.end(),
                      [](const DeviceOutcome& o) { return o.exit == ExitCompleted; });
    return std::to_string(completed) + " of " + std::to_string(outcomes.size()) + " completed";
}

}  // namespace q4m::cli
