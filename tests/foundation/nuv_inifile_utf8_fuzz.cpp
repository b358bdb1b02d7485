// libFuzzer target: the INI file's save never changes what the file means.
// The input is a file followed by a script of edits. A file the loader
// accepts is saved unedited and must load to what it loaded to; then the
// edits run (writes of fuzzed and existing names, deletions, saves between
// them), and after a final save the reload must give exactly the sections,
// keys and values held in memory. A refused edit must change nothing.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "foundation/nuv_inifile_utf8.h"

using namespace nuv;

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "round-trip fault: %s\n", what);
        std::abort();
    }
}

// The meaning of a file: section -> key -> value, sections with keys only
// (a section without keys is not written).
using Meaning = std::map<UnicodeString, std::map<UnicodeString, UnicodeString>>;

Meaning MeaningOf(const TIniFileUTF8& ini) {
    Meaning m;
    for (int32_t s = 0; s < ini.Sections.Count(); ++s) {
        auto* keys = static_cast<TUnicodeStringList*>(ini.Sections.GetObject(s));
        if (keys->Count() == 0) continue;
        auto& section = m[ini.Sections.Get(s)];
        for (int32_t k = 0; k < keys->Count(); ++k)
            section[keys->Get(k)] = ini.ReadRaw(ini.Sections.Get(s), keys->Get(k), u"<missing>");
    }
    return m;
}

// One scratch folder for the run, removed at exit (a plain array: the exit
// handler runs after static strings are gone).
char gFolder[4096];

std::string Folder() {
    if (gFolder[0] == 0) {
        // Every save syncs the file and its folder: on a memory file system
        // that costs little, so many more inputs run in the time given.
        const char* tmp = std::getenv("TMPDIR");
        if (!tmp || !*tmp) tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::snprintf(gFolder, sizeof gFolder, "%s/tressel-ini-fuzz-XXXXXX", tmp);
        if (!mkdtemp(gFolder)) std::abort();
        std::atexit([] {
            char p[4200];
            for (const char* n : {"/f.ini", "/.f.ini.$new", "/.f.ini.$old"}) {
                std::snprintf(p, sizeof p, "%s%s", gFolder, n);
                unlink(p);
            }
            rmdir(gFolder);
        });
    }
    return gFolder;
}

// UTF-16 units straight from the input: lone surrogates, control
// characters and blanks at the ends all occur.
UnicodeString FuzzedText(FuzzedDataProvider& in) {
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 12);
    UnicodeString s;
    for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        const uint8_t kind = in.ConsumeIntegral<uint8_t>();
        if (kind < 160)
            s += static_cast<char16_t>(u'a' + kind % 26);
        else if (kind < 200)
            s += static_cast<char16_t>(u" \t=[];#]\u00e9\u0130"[kind % 11]);
        else
            s += in.ConsumeIntegral<char16_t>();
    }
    return s;
}

// A name already in memory (perhaps in another case), or a fuzzed one.
UnicodeString PickName(FuzzedDataProvider& in, const TUnicodeStringList& list) {
    if (list.Count() > 0 && in.ConsumeBool()) {
        UnicodeString n = list.Get(in.ConsumeIntegralInRange<int32_t>(0, list.Count() - 1));
        if (in.ConsumeBool())
            for (char16_t& c : n)
                if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        return n;
    }
    return FuzzedText(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string path = Folder() + "/f.ini";
    {
        const std::string file = in.ConsumeRandomLengthString(4096);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    Meaning loaded;
    try {
        TIniFileUTF8 ini(path, true);
        loaded = MeaningOf(ini);
        ini.UpdateFile();
    } catch (const EIniFileUTF8Exception&) {
        return 0;  // a file the loader refuses
    }
    try {
        TIniFileUTF8 ini(path, true);
        Check(MeaningOf(ini) == loaded, "a save without edits changed the meaning");
        while (in.remaining_bytes() > 0) {
            const uint8_t op = in.ConsumeIntegralInRange<uint8_t>(0, 9);
            const UnicodeString section = PickName(in, ini.Sections);
            const int32_t s = ini.Sections.IndexOf(section);
            const TUnicodeStringList empty;
            const auto& keys = s >= 0 ? *static_cast<TUnicodeStringList*>(ini.Sections.GetObject(s)) : empty;
            const UnicodeString key = PickName(in, keys);
            if (op < 6) {
                const UnicodeString value = FuzzedText(in);
                const Meaning before = MeaningOf(ini);
                try {
                    ini.WriteString(section, key, value);
                    Check(ini.ReadRaw(section, key, u"<missing>") == value, "a written value reads back otherwise");
                } catch (const EIniFileUTF8Exception&) {
                    Check(MeaningOf(ini) == before, "a refused write changed the memory");
                }
            } else if (op < 8) {
                ini.DeleteKey(section, key);
            } else {
                ini.UpdateFile();
            }
        }
        loaded = MeaningOf(ini);
        ini.UpdateFile();
    } catch (const EIniFileUTF8Exception&) {
        Check(false, "a saved file no longer loads");
    }
    try {
        TIniFileUTF8 ini(path, true);
        Check(MeaningOf(ini) == loaded, "the reload differs from the memory that was saved");
    } catch (const EIniFileUTF8Exception&) {
        Check(false, "a saved file no longer loads");
    }
    return 0;
}
