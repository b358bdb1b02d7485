// The connect-sound and roger-sound tables: small text files that map a
// server and network (or a key) to a sound file, reloaded at the next
// lookup whenever the file changes. Used by the engine thread only; no lock.
// Errors never reach the caller: they go to OnError and the lookup answers
// from the table it has.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <vector>

#include "foundation/nuv_rtl.h"

namespace nuv {

// What identifies one version of a table file: an edit within the same
// second, or a file renamed over it, still counts as a change.
struct TKAVFileStamp {
    bool Valid = false;
    int64_t MTimeSec = 0;
    int64_t MTimeNsec = 0;
    int64_t Size = 0;
    ino_t Inode = 0;
    dev_t Device = 0;
    bool operator==(const TKAVFileStamp&) const = default;
};

class TKAVSoundTableBase {
public:
    explicit TKAVSoundTableBase(const UnicodeString& fileName);
    virtual ~TKAVSoundTableBase() = default;
    TNuvEvent<void(const UnicodeString&)> OnError;
    const UnicodeString& FileName() const { return fileName_; }

protected:
    // Reloads the table when the file changed; errors go to OnError.
    void ReloadIfChanged();
    void Report(const UnicodeString& text) const;
    virtual void Clear() = 0;
    // One trimmed, non-empty line; raises Exception with the line's fault.
    virtual void ParseLine(const AnsiString& line, int32_t number) = 0;

private:
    UnicodeString fileName_;
    AnsiString fileName8_;
    TKAVFileStamp stamp_;
};

struct TKAVConnectSoundRec {
    UnicodeString Host;  // lower case; empty: any host
    int32_t Port = 0;    // 0: any port
    UnicodeString Name;  // as written; empty: any network
    UnicodeString NormalizedName;
    UnicodeString SoundFile;
};
using TKAVConnectSoundArray = std::vector<TKAVConnectSoundRec>;

class TKAVConnectSounds : public TKAVSoundTableBase {
public:
    using TKAVSoundTableBase::TKAVSoundTableBase;
    bool FindSound(const UnicodeString& host, int32_t port, const UnicodeString& networkName,
                   UnicodeString& file);
    const TKAVConnectSoundArray& Entries() const { return table_; }

protected:
    void Clear() override { table_.clear(); }
    void ParseLine(const AnsiString& line, int32_t number) override;

private:
    TKAVConnectSoundArray table_;
};

struct TKAVRogerSoundRec {
    UnicodeString Key;
    UnicodeString SoundFile;
};

class TKAVRogerSounds : public TKAVSoundTableBase {
public:
    using TKAVSoundTableBase::TKAVSoundTableBase;
    bool FindSound(const UnicodeString& key, UnicodeString& file);

protected:
    void Clear() override { table_.clear(); }
    void ParseLine(const AnsiString& line, int32_t number) override;

private:
    // Keys compare by their UTF-16 units: case-sensitive.
    std::map<UnicodeString, TKAVRogerSoundRec> table_;
};

}  // namespace nuv
