// What proving the flash costs: one whole update of the simulated device at
// USB-MIDI speed (48 bytes per ms) by the terminal tool, without any read
// back (--no-proof), with the landing proof (the default), and with the
// whole read-back (--verify). The proof should cost a few percent at most.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

void update(benchmark::State& state, const char* mode) {
    const std::string command =
        std::string(Q4M_CLI_PATH) + " --simulate --sim-wire-rate 48 " + mode + " >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("the run did not complete");
}

BENCHMARK_CAPTURE(update, plain, "--no-proof")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(update, proof, "")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(update, verify, "--verify")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
