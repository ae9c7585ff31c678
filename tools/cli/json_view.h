// --json: the run as one JSON object per line on standard output, for a
// line controller rather than a person. Every object has "event" and "time"
// (seconds since the program started); the objects of one device carry its
// "device" number. Texts are English whatever the user's language (main
// chooses English for --json), with "reason" naming the text's id, so that a
// reader need not parse either. The schema is in the README.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/strings.h"
#include "tools/cli/run_view.h"

namespace q4m::cli {

// The version of the lines' schema (README.md), in every line as "schema": a
// line read alone (a filter, a tail) says which schema it follows. Raised
// when a key changes meaning or goes; a new key or event leaves it.
inline constexpr int JsonSchemaVersion = 1;

// A status text as JSON gives it: runs of blanks made one space, none at
// either end ("Data transmit  4096 / 118784 " is "Data transmit 4096 / 118784").
std::string trimmedText(std::string_view text);

// The shared stream: whole lines, never interleaved.
class JsonLines {
  public:
    explicit JsonLines(std::FILE* out) : out_(out) {}
    void write(nlohmann::json object);

  private:
    std::mutex mutex_;
    std::FILE* const out_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// The id's name ("TimeOutBlock"), which stays from release to release.
std::string stringName(engine::StringId id);

class JsonView : public RunView {
  public:
    JsonView(JsonLines& out, int device) : out_(out), device_(device) {}

    void setStatusText(std::string_view text) override;
    void setStepText(std::string_view text) override;
    void setProgressRange(int, int) override {}
    void setProgressPos(int) override {}
    void showError(engine::StringId id) override { showError(id, {}); }
    void showError(engine::StringId id, std::string_view reason) override;
    // The text is English: --json chooses English for the whole program.
    void showErrorText(engine::StringId id, std::string_view text) override;
    void enableExecute(bool) override {}
    void beginAccepted() override;
    void setOverallProgress(long long done, long long total) override;

    bool deviceRewriting() const override;
    // An object of this device: {"event": event, "device": n} and fields.
    void emit(const std::string& event, nlohmann::json fields = nlohmann::json::object());

  private:
    JsonLines& out_;
    const int device_;
    mutable std::mutex mutex_;
    std::string statusShape_;
    int percent_ = -1;
    long long done_ = -1, total_ = -1;  // the last progress shown
    bool rewriting_ = false;
};

}  // namespace q4m::cli
