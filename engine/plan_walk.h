// Walking the flash plan: each row's erase or block writes, with their retries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/device.h"
#include "engine/engine.h"

namespace q4m::engine {

inline constexpr std::int32_t BlockSize = 4096;
inline constexpr int MaxEraseErrors = 6;     // the 7th error reply in a row ends the step
inline constexpr int MaxBlockFailures = 31;  // the 32nd failure of one block ends the step

// The bytes a write row sends: the image, or its first `size` bytes. Empty
// for an erase row and for a row whose image is missing or shorter than size.
std::span<const std::uint8_t> rowBytes(const FlashStep& row);

class PlanWalk {
  public:
    // rows: which rows run; the others are skipped (their step still shows).
    PlanWalk(Engine& engine, std::span<const FlashStep> plan, std::vector<bool> rows);

    // Walks rows again (a region's erase and write rows) after they read back
    // wrong: the step counter shows only those rows, and every request counts
    // as sent again.
    static PlanWalk again(Engine& engine, std::span<const FlashStep> plan, std::vector<bool> rows);

    // 0 when every row is done and the device has answered every request,
    // -1 when the run stops (already reported, or cancelled).
    int run();

  private:
    enum class Step { Done, Failed };
    using Subject = Ledger::Subject;
    struct Position {
        std::size_t row = 0;
        std::uint32_t offset = 0;  // write rows: bytes of the image confirmed
        auto operator<=>(const Position&) const = default;
    };

    Step beforeSend(Subject next, std::optional<std::int32_t>* late = nullptr);
    Step erase(const FlashStep& row);
    Step write(const FlashStep& row);
    Step close();
    void countSend();
    void reportOverall();

    Engine& engine_;
    std::span<const FlashStep> plan_;
    const std::vector<bool> rows_;
    bool again_ = false;
    Position at_;
    Position frontier_;  // the furthest position a request was sent for
    bool sentAny_ = false;
};

}  // namespace q4m::engine
