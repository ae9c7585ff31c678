#include <algorithm>
#include <cstdio>

#include "app/port_choice.h"
#include "tools/cli/jobs.h"

namespace q4m::cli {

namespace {

void listPorts(const char* kind, const std::vector<std::string>& names,
               const PortAddresses& addresses, int instance) {
    std::printf("MIDI %s ports:\n", kind);
    if (names.empty()) std::printf("  (none)\n");
    const auto hits = app::matchingPorts(names, instance);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const bool hit = std::find(hits.begin(), hits.end(), static_cast<int>(i)) != hits.end();
        const bool last = hit && static_cast<int>(i) == hits.back();
        const char* mark = !hit               ? ""
                           : hits.size() == 1 ? "  (chosen)"
                           : last             ? "  (matches; the window would take this one)"
                                              : "  (matches)";
        std::string where;
        for (const auto& a : i < addresses.size() ? addresses[i] : std::vector<std::string>{})
            where += (where.empty() ? "  [" : " ") + a;
        if (!where.empty()) where += ']';
        std::printf("  %zu: %s%s%s\n", i, names[i].c_str(), where.c_str(), mark);
    }
    if (hits.size() > 1)
        std::printf("  several ports match: a run needs --%s\n", kind[0] == 'I' ? "in" : "out");
}

}  // namespace

int listJob(const Midi& midi, app::UpdaterSession& session, int instance) {
    if (!midi.noMidi.empty()) std::printf("No MIDI service: %s.\n", midi.noMidi.c_str());
    const auto ins = session.inPortNames();
    listPorts("IN", ins, portAddresses(*midi.service, true, ins.size()), instance);
    const auto outs = session.outPortNames();
    listPorts("OUT", outs, portAddresses(*midi.service, false, outs.size()), instance);
    return ExitCompleted;
}

}  // namespace q4m::cli
