// Loading a configuration file with many keys, at growing sizes: the INI
// reader alone and the whole loader. The time per key must stay flat as the
// file grows (the reader once compared every new key with all before it, so
// 40,000 keys took seconds). Target: the per-key time at 100,000 keys within
// twice that at 10,000.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_inifile_utf8.h"
#include "net/nuv_kav_cli_setup.h"

namespace {

using namespace nuv;

// A valid configuration whose [Auth] section carries n extra keys.
class ConfigFile {
public:
    explicit ConfigFile(int64_t keys) {
        char name[] = "/tmp/config_load_bench_XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) return;
        ::close(fd);
        path_ = name;
        std::string text = "[Auth]\nCallsign=N0CALL\nCharsetName=UTF-8\n";
        for (int64_t i = 0; i < keys; ++i) text += "Extra" + std::to_string(i) + "=value " + std::to_string(i) + "\n";
        text += "[System]\nCharsetName=UTF-8\n";
        if (FILE* f = std::fopen(name, "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }
    ~ConfigFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

void PerKey(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_IniReaderLoad(benchmark::State& state) {
    ConfigFile file(state.range(0));
    if (file.Path().empty()) {
        state.SkipWithError("cannot write the configuration file");
        return;
    }
    for (auto _ : state) {
        TIniFileUTF8 ini(file.Path(), true);
        benchmark::DoNotOptimize(ini.ReadString(u"Auth", u"Callsign", u""));
    }
    PerKey(state);
}
BENCHMARK(BM_IniReaderLoad)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LoadSetup(benchmark::State& state) {
    ConfigFile file(state.range(0));
    if (file.Path().empty()) {
        state.SkipWithError("cannot write the configuration file");
        return;
    }
    const UnicodeString name(file.Path().begin(), file.Path().end());
    for (auto _ : state) {
        TKAVSetupData setup;
        TSetupWarningsArray warnings;
        LoadSetup(name, setup, u"/tmp", u"/tmp", CreateConverterPlatformObject(), 0, warnings);
        benchmark::DoNotOptimize(setup);
    }
    PerKey(state);
}
BENCHMARK(BM_LoadSetup)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
