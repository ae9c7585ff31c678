/*
 * Builds the three port names an instance looks for and finds them in a list of port names.
 * matchingPorts collects every matching index, and preselectPort takes the last of them.
 */
#include "app/port_choice.h"

#include "engine/strings.h"

namespace q4m::app {

std::array<std::string, 3> wantedPortNames(int instance) {
    std::array<std::string, 3> wanted;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        wanted[i] = engine::withInstanceSuffix(engine::DevicePortNames[i], instance);
    return wanted;
}

bool isWantedPortName(std::string_view name, int instance) {
    for (const auto& wanted : wantedPortNames(instance))
        if (name == wanted) return true;
    return false;
}

std::vector<int> matchingPorts(const std::vector<std::string>& names, int instance) {
    // Built once, not once per port name.
    const auto wanted = wantedPortNames(instance);
    std::vector<int> hits;
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (const auto& w : wanted) {
            if (names[i] == w) {
                hits.push_back(static_cast<int>(i));
                // A name equal to more than one wanted name is listed once.
                break;
            }
        }
    }
    return hits;
}

int preselectPort(const std::vector<std::string>& names, int instance) {
    const auto hits = matchingPorts(names, instance);
    // Hits {0, 3} preselect 3; no hit gives -1.
    return hits.empty() ? -1 : hits.back();
}

}  // namespace q4m::app
