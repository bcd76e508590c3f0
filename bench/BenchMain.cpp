// Shared main of the benchmark programs: runs them with the console reporter
// and then prints, for every "<name>/provider" beside a "<name>/floor", the
// ratio of their CPU times (on a shared machine the wall clock also counts
// other processes' work); for every "<name>/threads:2" beside a
// "<name>/threads:1", the ratio of their items per second.
// With repetitions, each side's median is used: run interleaved
// (scripts/bench does), both sides then sample the same stretches of a
// machine whose speed drifts, and the ratio is not one moment against another.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            // A single run, or the median of a benchmark's repetitions (which
            // then stands in for the repetitions themselves).
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            if (!median && run.repetitions > 1) continue;
            std::string name = run.run_name.str();
            size_t threads = name.find("/threads:");
            auto rate = run.counters.find("items_per_second");
            if (threads != std::string::npos && rate != run.counters.end()) {
                std::string key = name.substr(0, threads);
                (name.compare(threads, std::string::npos, "/threads:1") == 0 ? m_one : m_two)[key] = rate->second;
                continue;
            }
            for (const char* side : {"/provider", "/floor"}) {
                size_t at = name.find(side);
                if (at == std::string::npos) continue;
                std::string key = name.substr(0, at) + name.substr(at + std::string(side).size());
                (side[1] == 'p' ? m_provider : m_floor)[key] = run.GetAdjustedCPUTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-60s %12s %12s %8s\n", "operation", "provider cpu", "floor cpu", "ratio");
        for (const auto& [key, provider] : m_provider) {
            auto floor = m_floor.find(key);
            if (floor == m_floor.end() || floor->second <= 0) continue;
            std::printf("%-60s %12.0f %12.0f %8.2f\n", key.c_str(), provider, floor->second,
                        provider / floor->second);
        }
        if (m_one.empty()) return;
        std::printf("\n%-60s %12s %12s %8s\n", "threads (items/s)", "1 thread", "2 threads", "ratio");
        for (const auto& [key, one] : m_one) {
            auto two = m_two.find(key);
            if (two == m_two.end() || one <= 0) continue;
            std::printf("%-60s %12.0f %12.0f %8.2f\n", key.c_str(), one, two->second, two->second / one);
        }
    }

private:
    std::map<std::string, double> m_provider;
    std::map<std::string, double> m_floor;
    std::map<std::string, double> m_one;
    std::map<std::string, double> m_two;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
