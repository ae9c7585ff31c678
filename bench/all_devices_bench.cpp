// Every device at once: whole updates of N simulated devices by the terminal
// tool's --all, each on a link of its own, against one device alone. On an
// instant link the figure is the program's own work; at USB speed (48 bytes
// per ms) it is the wire's, and N devices should take about the time of one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

void allDevices(benchmark::State& state) {
    const std::string command = std::string(Q4M_CLI_PATH) + " --simulate --all --sim-devices " +
                                std::to_string(state.range(0)) + " --sim-wire-rate " +
                                std::to_string(state.range(1)) + " >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("the run did not complete");
    state.counters["devices"] = static_cast<double>(state.range(0));
}

BENCHMARK(allDevices)
    ->ArgNames({"devices", "bytes_per_ms"})
    ->ArgsProduct({{1, 20}, {0, 48}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
