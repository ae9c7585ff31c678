#include "tools/cli/json_view.h"

#include <cmath>
#include <cstdio>

#include "engine/strings.h"
#include "tools/cli/progress_text.h"

namespace q4m::cli {

void JsonLines::write(nlohmann::json object) {
    std::lock_guard lock(mutex_);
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
    emit("status", {{"text", std::string(text)}});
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
    {
        std::lock_guard lock(mutex_);
        // One object per percent: a hundred a run, not one per block.
        if (percent == percent_) return;
        percent_ = percent;
    }
    emit("progress", {{"done", done}, {"total", total}, {"percent", percent}});
}

void JsonView::showError(engine::StringId id, std::string_view reason) {
    nlohmann::json fields{{"reason", stringName(id)},
                          {"text", std::string(engine::loadString(id))}};
    if (!reason.empty()) fields["detail"] = std::string(reason);
    emit("error", std::move(fields));
}

void JsonView::showErrorText(engine::StringId id, std::string_view text) {
    emit("error", {{"reason", stringName(id)}, {"text", std::string(text)}});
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
