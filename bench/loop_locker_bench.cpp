// The loop locker under a flood of private messages: n distinct texts from
// one sender (each adds an entry) against n copies of one text (each finds
// the one entry), for n of 10k, 40k and 100k, all within one lock time. The
// target is a cost per message that does not grow with the table: the
// distinct runs linear in n, like the repeated ones ("per_message" is the
// time of one check; the library prints it inverted with an "s"). Set
// beside a bare ordered map taking the same keys, in the same run.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "net/nuv_kav_cli_loop_locker.h"

namespace {

using namespace nuv;

std::vector<AnsiString> Texts(int n, bool distinct) {
    std::vector<AnsiString> t;
    t.reserve(size_t(n));
    char buf[64];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "Are you there? message %d", distinct ? i : 0);
        t.emplace_back(buf);
    }
    return t;
}

void Checks(benchmark::State& state, bool distinct) {
    const int n = int(state.range(0));
    const std::vector<AnsiString> texts = Texts(n, distinct);
    const UnicodeString sender = u"R1ABC";
    for (auto _ : state) {
        TKAVCLILoopLocker locker(6000, 60000, 3);
        int allowed = 0;
        for (int i = 0; i < n; ++i) allowed += locker.Check(sender, texts[size_t(i)], 1000u + uint32_t(i)) ? 1 : 0;
        benchmark::DoNotOptimize(allowed);
    }
    state.counters["per_message"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LoopLockerDistinct(benchmark::State& state) { Checks(state, true); }
void BM_LoopLockerRepeated(benchmark::State& state) { Checks(state, false); }

// The bare comparison: the same keys into an ordered map.
void BM_BareOrderedMap(benchmark::State& state) {
    const int n = int(state.range(0));
    const std::vector<AnsiString> texts = Texts(n, true);
    for (auto _ : state) {
        std::map<AnsiString, uint32_t> m;
        for (int i = 0; i < n; ++i) m.emplace(texts[size_t(i)], uint32_t(i));
        benchmark::DoNotOptimize(m.size());
    }
    state.counters["per_message"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_LoopLockerDistinct)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopLockerRepeated)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOrderedMap)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
