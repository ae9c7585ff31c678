#include "tools/cli/json_view.h"

#include <cmath>
#include <cstdio>

#include "engine/strings.h"
#include "tools/cli/progress_text.h"

namespace q4m::cli {

std::string trimmedText(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!blank)
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

void JsonLines::write(nlohmann::json object) {
    std::lock_guard lock(mutex_);
    object["schema"] = JsonSchemaVersion;
    object["time"] =
        std::round(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count() *
            1000) /
        1000;
    // Bytes that are not UTF-8 (a port name in another code page) are
    // replaced rather than failing the line.
    const std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

std::string stringName(engine::StringId id) {
    switch (id) {
#define Q4M_STRING_NAME(name, number, english, japanese) \
    case engine::StringId::name:                         \
        return #name;
        Q4M_STRINGS(Q4M_STRING_NAME)
#undef Q4M_STRING_NAME
    }
    return std::to_string(static_cast<int>(id));
}

void JsonView::emit(const std::string& event, nlohmann::json fields) {
    fields["event"] = event;
    fields["device"] = device_;
    out_.write(std::move(fields));
}

void JsonView::setStatusText(std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        // One object per kind of status, as the plain lines: per-block
        // numbers are in the progress objects.
        auto shape = withoutDigits(text);
        if (text.empty() || shape == statusShape_) return;
        statusShape_ = std::move(shape);
    }
    emit("status", {{"text", trimmedText(text)}});
}

void JsonView::setStepText(std::string_view text) {
    int step = 0, steps = 0;
    if (std::sscanf(std::string(text).c_str(), "%d/%d", &step, &steps) != 2) return;
    {
        std::lock_guard lock(mutex_);
        statusShape_.clear();
    }
    emit("step", {{"step", step}, {"steps", steps}});
}

void JsonView::setOverallProgress(long long done, long long total) {
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
    nlohmann::json reset;
    {
        std::lock_guard lock(mutex_);
        // Progress that goes back is said first, with why: a reader that
        // takes progress as only rising would otherwise see a fault. The
        // engine goes back when it writes regions again that read back
        // wrong, counting those alone (a new total).
        if (done < done_) {
            reset = {{"reason", total != total_ ? "rewrite" : "resend"},
                     {"from_done", done_},
                     {"from_total", total_},
                     {"done", done},
                     {"total", total}};
            percent_ = -1;
        }
        done_ = done;
        total_ = total;
        // One object per percent: a hundred a run, not one per block.
        if (percent == percent_) return;
        percent_ = percent;
    }
    if (!reset.is_null()) emit("progress-reset", std::move(reset));
    emit("progress", {{"done", done}, {"total", total}, {"percent", percent}});
}

void JsonView::showError(engine::StringId id, std::string_view reason) {
    nlohmann::json fields{{"reason", stringName(id)},
                          {"text", std::string(engine::loadString(id))}};
    if (!reason.empty()) fields["detail"] = std::string(reason);
    if (const std::string hint = hintFor(id); !hint.empty()) fields["hint"] = hint;
    emit("error", std::move(fields));
}

void JsonView::showErrorText(engine::StringId id, std::string_view text) {
    nlohmann::json fields{{"reason", stringName(id)}, {"text", std::string(text)}};
    if (const std::string hint = hintFor(id); !hint.empty()) fields["hint"] = hint;
    emit("error", std::move(fields));
}

void JsonView::beginAccepted() {
    std::lock_guard lock(mutex_);
    rewriting_ = true;
}

bool JsonView::deviceRewriting() const {
    std::lock_guard lock(mutex_);
    return rewriting_;
}

}  // namespace q4m::cli
