/*
 * Prints the MIDI IN and OUT ports the session sees, either as a table on stdout or as JSON lines,
 * and marks those that carry the device's name for the given instance. Both views take the hits
 * from app::matchingPorts and pair each port name with the addresses at the same index from
 * portAddresses; a port past the end of the address list gets none. A port is shown as chosen only
 * when it is the single match.
 */
#include <algorithm>
#include <cstdio>

#include "app/port_choice.h"
#include "tools/cli/jobs.h"
#include "tools/cli/json_view.h"

namespace q4m::cli {

namespace {

void listPorts(const char* kind, const std::vector<std::string>& names,
               const PortAddresses& addresses, int instance) {
    std::printf("MIDI %s ports:\n", kind);
    if (names.empty()) std::printf("  (none)\n");
    const auto hits = app::matchingPorts(names, instance);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // hits holds port indices, so a port is a hit when its own index i appears there.
        const bool hit = std::find(hits.begin(), hits.end(), static_cast<int>(i)) != hits.end();
        // Only with more than one match does the port at hits.back() get the note that the window
        // would take it.
        const bool last = hit && static_cast<int>(i) == hits.back();
        const char* mark = !hit               ? ""
                           : hits.size() == 1 ? "  (chosen)"
                           : last             ? "  (matches; the window would take this one)"
                                              : "  (matches)";
        std::string where;
        // Addresses are joined by spaces inside brackets: two addresses a and b give "  [a b]",
        // and none leaves where empty, so no brackets are printed.
        for (const auto& a : i < addresses.size() ? addresses[i] : std::vector<std::string>{})
            where += (where.empty() ? "  [" : " ") + a;
        if (!where.empty()) where += ']';
        std::printf("  %zu: %s%s%s\n", i, names[i].c_str(), where.c_str(), mark);
    }
    // kind[0] tells "IN" from "OUT" to name the option a run would need, --in or --out.
    if (hits.size() > 1)
        std::printf("  several ports match: a run needs --%s\n", kind[0] == 'I' ? "in" : "out");
}

// --json: a "port" object for each port, after a "no-midi" one when the
// machine has no MIDI service.
void listJson(JsonLines& lines, const char* direction, const std::vector<std::string>& names,
              const PortAddresses& addresses, int instance) {
    const auto hits = app::matchingPorts(names, instance);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const bool hit = std::find(hits.begin(), hits.end(), static_cast<int>(i)) != hits.end();
        lines.write(
            {{"event", "port"},
             {"direction", direction},
             {"index", i},
             {"name", names[i]},
             {"addresses", i < addresses.size() ? addresses[i] : std::vector<std::string>{}},
             {"matches", hit},
             // Chosen only when it alone matches: the rule never guesses.
             {"chosen", hit && hits.size() == 1}});
    }
}

}  // namespace

int listJob(const Midi& midi, app::UpdaterSession& session, int instance, bool json) {
    const auto ins = session.inPortNames();
    const auto outs = session.outPortNames();
    // Both address lists are sized to their name lists, so index i of the names and of the
    // addresses is the same port.
    const auto inAddresses = portAddresses(*midi.service, true, ins.size());
    const auto outAddresses = portAddresses(*midi.service, false, outs.size());
    if (json) {
        JsonLines lines(stdout);
        // The no-midi line comes before the ports, so a reader of an empty list sees why first.
        if (!midi.noMidi.empty()) lines.write({{"event", "no-midi"}, {"text", midi.noMidi}});
        listJson(lines, "in", ins, inAddresses, instance);
        listJson(lines, "out", outs, outAddresses, instance);
        return ExitCompleted;
    }
    if (!midi.noMidi.empty()) std::printf("No MIDI service: %s.\n", midi.noMidi.c_str());
    listPorts("IN", ins, inAddresses, instance);
    listPorts("OUT", outs, outAddresses, instance);
    // An empty list is not an error: both forms finish with ExitCompleted.
    return ExitCompleted;
}

}  // namespace q4m::cli
