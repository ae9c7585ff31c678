// Every device at once: whole updates of N simulated devices by the terminal
// tool's --all, each on a link of its own, against one device alone. On an
// instant link the figure is the program's own work; at USB speed (48 bytes
// per ms) it is the wire's, and N devices should take about the time of one.
// Beside the time: the run's peak resident memory and the CPU time it spent
// in the kernel and in itself, from the kernel's account of the child.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs the tool with its output thrown away; false when it did not complete.
bool runTool(const std::vector<std::string>& args, rusage& usage) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (wait4(pid, &status, 0, &usage) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void allDevices(benchmark::State& state) {
    const std::vector<std::string> args = {Q4M_CLI_PATH,
                                           "--simulate",
                                           "--all",
                                           "--sim-devices",
                                           std::to_string(state.range(0)),
                                           "--sim-wire-rate",
                                           std::to_string(state.range(1))};
    double peakMb = 0, systemS = 0, userS = 0;
    for (auto _ : state) {
        rusage usage{};
        if (!runTool(args, usage)) state.SkipWithError("the run did not complete");
        peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kB on Linux
        systemS = seconds(usage.ru_stime);
        userS = seconds(usage.ru_utime);
    }
    state.counters["devices"] = static_cast<double>(state.range(0));
    state.counters["peak_rss_MB"] = peakMb;
    state.counters["system_s"] = systemS;
    state.counters["user_s"] = userS;
}

BENCHMARK(allDevices)
    ->ArgNames({"devices", "bytes_per_ms"})
    ->ArgsProduct({{1, 20}, {0, 48}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
