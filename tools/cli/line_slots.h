// Which units a line station flashes, decided from successive looks at the
// ports. A slot is where a unit is plugged in, as the ports tell it: the
// device's place as the history and the device lock name it (app::deviceSlot:
// on ALSA its card, "card 1", which stays with the USB socket while the
// machine keeps its other cards), with the instance number it answers on.
//
// A unit is flashed once per plug-in: its slot must be seen present for the
// settle time first (a unit still enumerating shows one port and then the
// other, or comes and goes), and after its run it waits for its ports to go
// away before the slot counts as free again.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace q4m::cli {

struct LineSlot {
    int instance = 1;
    std::string place;  // app::deviceSlot of its OUT port; empty where unknown
    // The place, or the instance number where there is none.
    std::string key() const;
    auto operator<=>(const LineSlot&) const = default;
};

class LineSlots {
  public:
    using Clock = std::chrono::steady_clock;
    explicit LineSlots(Clock::duration settle) : settle_(settle) {}

    // The slots whose units are present at now; returns those to flash now.
    std::vector<LineSlot> look(const std::vector<LineSlot>& present, Clock::time_point now);
    // The run on slot has ended: not again until its unit has gone.
    void ended(const LineSlot& slot, Clock::time_point now);
    // When a slot still settling will be due, for the next look.
    std::optional<Clock::time_point> nextDue() const;
    int running() const;

  private:
    enum class State { Settling, Running, Done };
    struct Entry {
        State state = State::Settling;
        Clock::time_point since;
        bool wentAway = false;  // not seen during its run
    };
    const Clock::duration settle_;
    std::map<LineSlot, Entry> slots_;
};

}  // namespace q4m::cli
