// Reading the server's client list: a 10000-entry list in the compact form
// and 1000 change lines applied to it (with the copy the protocol makes so
// that snapshots already handed out keep the old list). The target is well
// under one 40 ms audio block for the whole list on one core; the counter
// "block_share" is the part of a block one pass takes (the library prints
// this inverted rate with an "s" after it). Set beside a bare
// pass that only builds the same records from the same bytes without
// parsing, in the same run.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "net/nuv_kav_cli_lists.h"

namespace {

using namespace nuv;

constexpr int kEntries = 10000;
constexpr int kChanges = 1000;

char Hex(int v) { return "0123456789ABCDEF"[v & 15]; }

std::string Item(char tag, const std::string& value) {
    std::string s(1, tag);
    s += Hex(int(value.size()) >> 4);
    s += Hex(int(value.size()));
    return s + value;
}

std::string CompactLine(int i) {
    char id[16], name[40], city[24];
    std::snprintf(id, sizeof id, "%d", 100000 + i);
    std::snprintf(name, sizeof name, "R%dABC, Operator %d", i % 10, i);
    std::snprintf(city, sizeof city, "City %d", i % 97);
    const char* status = (i % 3 == 0) ? "90" : (i % 3 == 1) ? "A1" : "02";
    return std::string(status) + Item('8', id) + Item('2', name) + Item('5', "Country") + Item('6', city) +
           Item('3', "145.500 FM") + Item('4', "A description of the station");
}

class LinesSource : public TKAVListLineSource {
public:
    explicit LinesSource(const std::vector<std::string>& lines) : lines_(lines) {}
    void ReadLine(AnsiString& line) override { line.assign(lines_[next_++]); }
    void CheckTimedOut() override {}

private:
    const std::vector<std::string>& lines_;
    size_t next_ = 0;
};

const std::vector<std::string>& ListLines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> l;
        l.push_back(std::to_string(kEntries));
        for (int i = 0; i < kEntries; ++i) l.push_back(CompactLine(i));
        return l;
    }();
    return lines;
}

// Replacements, inserts, deletes and status changes spread over the list;
// the length stays the same overall.
const std::vector<std::string>& ChangeLines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> l;
        l.push_back(std::to_string(kChanges));
        char idx[8];
        for (int i = 0; i < kChanges; ++i) {
            std::snprintf(idx, sizeof idx, "%04X", (i * 37) % (kEntries - 1));
            switch (i % 4) {
                case 0: l.push_back(std::string(idx) + "=" + CompactLine(i + kEntries)); break;
                case 1: l.push_back(std::string(idx) + "+" + CompactLine(i + 2 * kEntries)); break;
                case 2: l.push_back(std::string(idx) + "-1"); break;
                default: l.push_back(std::string(idx) + "*A5"); break;
            }
        }
        return l;
    }();
    return lines;
}

const TAnsiUnicodeConverter& Converter() {
    static TAnsiUnicodeConverter* c = [] {
        auto* conv = new TAnsiUnicodeConverter;
        conv->SetCharset(u"CP1251");
        return conv;
    }();
    return *c;
}

void BlockShare(benchmark::State& state) {
    state.counters["block_share"] =
        benchmark::Counter(double(state.iterations()) * 0.040, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CompactClientList10000(benchmark::State& state) {
    const auto& lines = ListLines();
    for (auto _ : state) {
        LinesSource src(lines);
        TKAVClientsArray list = ReadClientListCompact(src, Converter());
        benchmark::DoNotOptimize(list.data());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
    BlockShare(state);
}
BENCHMARK(BM_CompactClientList10000)->Unit(benchmark::kMillisecond);

// The bare pass: the same records built from the same bytes, every value
// widened without looking at prefixes, tags or charsets.
void BM_BareRecords10000(benchmark::State& state) {
    const auto& lines = ListLines();
    for (auto _ : state) {
        TKAVClientsArray list(kEntries);
        for (int i = 0; i < kEntries; ++i) {
            const std::string& l = lines[size_t(i) + 1];
            const size_t part = l.size() / 6;
            UnicodeString* f[6] = {&list[i].Id, &list[i].Name, &list[i].Country,
                                   &list[i].City, &list[i].BandChannel, &list[i].Description};
            for (int k = 0; k < 6; ++k) f[k]->assign(l.begin() + long(k * part), l.begin() + long((k + 1) * part));
        }
        benchmark::DoNotOptimize(list.data());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
    BlockShare(state);
}
BENCHMARK(BM_BareRecords10000)->Unit(benchmark::kMillisecond);

void BM_ChangeLines1000On10000(benchmark::State& state) {
    LinesSource full(ListLines());
    const TKAVClientsArray base = ReadClientListCompact(full, Converter());
    const auto& lines = ChangeLines();
    for (auto _ : state) {
        TKAVClientsArray list = base;  // the protocol's copy
        LinesSource src(lines);
        ReadClientListChanges(src, list, Converter());
        benchmark::DoNotOptimize(list.data());
    }
    state.SetItemsProcessed(state.iterations() * kChanges);
    BlockShare(state);
}
BENCHMARK(BM_ChangeLines1000On10000)->Unit(benchmark::kMillisecond);

// The copy alone, for comparison with the change pass.
void BM_BareListCopy10000(benchmark::State& state) {
    LinesSource full(ListLines());
    const TKAVClientsArray base = ReadClientListCompact(full, Converter());
    for (auto _ : state) {
        TKAVClientsArray list = base;
        benchmark::DoNotOptimize(list.data());
    }
    BlockShare(state);
}
BENCHMARK(BM_BareListCopy10000)->Unit(benchmark::kMillisecond);

}  // namespace
