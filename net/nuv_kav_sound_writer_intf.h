// What the protocol thread needs of the recorder. The recorder thread
// (audio/nuv_kav_sound_writer, TKAVSoundWriter) implements it; the network
// library cannot link the audio library, so it sees the recorder only
// through this interface.
// Prepare, Approve, WriteData and Stop are called by the protocol thread
// and the engine thread; they only queue work for the recorder thread.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

class TKAVSoundWriterIntf {
public:
    virtual ~TKAVSoundWriterIntf() = default;

    // direction: 0 speech from the server, 1 speech from the radio.
    virtual void Prepare(uint8_t direction, const UnicodeString& bandChannel,
                         const UnicodeString& description, const UnicodeString& name,
                         const UnicodeString& city, const UnicodeString& country) = 0;
    virtual void Approve() = 0;
    // Copies count bytes (one 640-byte PCM block from the protocol); the
    // caller keeps its buffer.
    virtual void WriteData(const void* bytes, int32_t count) = 0;
    virtual void Stop() = 0;

    // Whether the recorder is on: off from the start ([Recorder] Enabled)
    // or once it is being shut down; the calls above do nothing then.
    virtual bool Enabled() const noexcept = 0;
    // Whether speech from the server / from the radio is recorded at all;
    // fixed once the recorder is built.
    virtual bool RecordServerAllowed() const = 0;
    virtual bool RecordRadioAllowed() const = 0;
    // The client whose speech the next recording is named after (the
    // talker's id, or the station's own id for its transmissions).
    virtual void SetTalker(const UnicodeString& talker) = 0;
};

}  // namespace nuv
