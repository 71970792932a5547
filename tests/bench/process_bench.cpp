// Measures the process runner against the bare system calls, in the same run:
//  - the cost to start and reap one child that exits at once (runProcess against a bare start
//    and wait), as the median of many alternating runs;
//  - captureProcess's throughput on 256 MiB of output against a plain read of the same pipe
//    into a fixed buffer, best of a few alternating runs. A third figure reads the pipe into one
//    buffer of the final size, allocated in advance: the least that keeping the whole output in
//    memory costs, which the fixed-buffer read does not pay.
// Usage: pelluvia-bench-process [starts] [capture-runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/paths.h"
#include "server/process.h"
#include "tests/bench/process_bench.h"

namespace pelluvia::bench {
namespace {

constexpr uint64_t captureBytes = 256ull * 1024 * 1024;
constexpr uint64_t chunkBytes = 1024 * 1024;

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double percentAbove(double measured, double baseline) {
    return (measured / baseline - 1.0) * 100.0;
}

int run(int starts, int captureRuns) {
    Result<std::string> self = executablePath();
    if (!self) {
        std::fprintf(stderr, "%s\n", self.error().text.c_str());
        return 1;
    }
#ifdef _WIN32
    const std::string standIn = joinPath({parentPath(*self), "pelluvia-stand-in.exe"});
#else
    const std::string standIn = joinPath({parentPath(*self), "pelluvia-stand-in"});
#endif
    ProcessSpec spec;
    spec.program = standIn;

    // A child that exits at once.
    setVariable("PELLUVIA_STAND_IN", "exit:0");
    std::vector<double> runner;
    std::vector<double> bare;
    for (int i = 0; i < starts; ++i) {
        runner.push_back(secondsOf([&] {
            if (MaybeError error = runProcess(spec)) std::fprintf(stderr, "%s\n", error->text.c_str());
        }));
        bare.push_back(secondsOf([&] { bareStartAndWait(standIn); }));
    }
    const double runnerStart = median(runner) * 1000;
    const double bareStart = median(bare) * 1000;
    std::printf("start and reap one child, median of %d:  runProcess %.3f ms   bare %.3f ms   runner %+.1f%%\n",
                starts, runnerStart, bareStart, percentAbove(runnerStart, bareStart));

    // A child that writes 256 MiB to its standard output and error, alternately.
    setVariable("PELLUVIA_STAND_IN", "interleave:" + std::to_string(captureBytes) + ":" + std::to_string(chunkBytes));
    double bestRunner = 1e9;
    double bestBare = 1e9;
    double bestKept = 1e9;
    for (int i = 0; i < captureRuns; ++i) {
        size_t captured = 0;
        bestRunner = std::min(bestRunner, secondsOf([&] { captured = captureProcess(spec).output.size(); }));
        uint64_t read = 0;
        bestBare = std::min(bestBare, secondsOf([&] { read = bareReadAll(standIn); }));
        uint64_t kept = 0;
        bestKept = std::min(bestKept, secondsOf([&] {
            std::string output;
            output.resize_and_overwrite(captureBytes, [&](char* buffer, size_t size) {
                kept = bareReadAll(standIn, buffer, size);
                return kept;
            });
        }));
        if (captured != captureBytes || read != captureBytes || kept != captureBytes) {
            std::fprintf(stderr, "short output: captured %zu, read %llu, kept %llu\n", captured,
                         static_cast<unsigned long long>(read), static_cast<unsigned long long>(kept));
            return 1;
        }
    }
    const double mib = static_cast<double>(captureBytes) / (1024 * 1024);
    const double runnerRate = mib / bestRunner;
    const double bareRate = mib / bestBare;
    const double keptRate = mib / bestKept;
    std::printf("capture 256 MiB, best of %d:  captureProcess %.0f MiB/s   plain pipe read %.0f MiB/s   runner %+.1f%%\n",
                captureRuns, runnerRate, bareRate, percentAbove(runnerRate, bareRate));
    std::printf("  plain pipe read into memory sized in advance %.0f MiB/s   runner %+.1f%%\n", keptRate,
                percentAbove(runnerRate, keptRate));
    return 0;
}

}  // namespace
}  // namespace pelluvia::bench

int main(int argc, char** argv) {
    const int starts = argc > 1 ? std::atoi(argv[1]) : 200;
    const int captureRuns = argc > 2 ? std::atoi(argv[2]) : 3;
    return pelluvia::bench::run(std::max(starts, 1), std::max(captureRuns, 1));
}
