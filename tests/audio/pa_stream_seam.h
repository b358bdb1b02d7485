// A sound card that misbehaves on request, for the audio thread's error
// paths that no real device produces at will: it passes every stream call
// to PortAudio (the ALSA file PCMs of the tests), and on request holds a
// call until released, makes a call fail with a given PortAudio code, or
// slows the device search.
// Called from the audio thread and from the thread that aborts its stream.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/nuv_portaudio.h"

namespace nuv::test {

class PaStreamSeam : public TPaStreamApi {
public:
    enum Call { Open, Start, Stop, Abort, Close, Read, Write, WriteAvailable, kCalls };

    // The next call of this kind waits until Release.
    void HoldNext(Call c) {
        std::lock_guard<std::mutex> g(m_);
        hold_[c] = true;
    }
    // True once a call is waiting in a hold (within limit).
    bool WaitHeld(Call c, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return held_[c]; });
    }
    void Release(Call c) {
        std::lock_guard<std::mutex> g(m_);
        hold_[c] = false;
        released_[c] = true;
        cv_.notify_all();
    }
    // The next n calls of this kind give code; reads and writes that give an
    // overflow or underflow still move their data.
    void Fail(Call c, PaError code, int n = 1) {
        std::lock_guard<std::mutex> g(m_);
        fail_[c] = {code, n};
    }
    // Each read and write that reaches the card takes at least ms, as a
    // device with a clock does (the file devices of the tests have none).
    void PaceTransfers(int ms) { paceMs_ = ms; }
    // Each device search takes at least ms, as a scan of many sound devices
    // (or a slow plugin's) does; the audio thread calls DeviceSearch from
    // its OnDeviceSearchProbe.
    void SlowDeviceSearch(int ms) { searchMs_ = ms; }
    void DeviceSearch() {
        {
            std::lock_guard<std::mutex> g(m_);
            ++searches_;
            cv_.notify_all();
        }
        if (searchMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(searchMs_.load()));
    }
    int Searches() const {
        std::lock_guard<std::mutex> g(m_);
        return searches_;
    }
    // What the card says it can take without blocking, in place of what it
    // can (a negative value is a PortAudio error code).
    void ReportWriteAvailable(long frames) {
        std::lock_guard<std::mutex> g(m_);
        writeAvailable_ = frames;
        writeAvailableSet_ = true;
    }
    int Count(Call c) const {
        std::lock_guard<std::mutex> g(m_);
        return count_[c];
    }
    // Aborts and closes of a stream that was not open, and aborts of one
    // being closed: a use after free.
    int StaleUses() const {
        std::lock_guard<std::mutex> g(m_);
        return staleUses_;
    }
    // Aborts that came while a read or write was held in the card.
    int AbortsDuringHeldTransfer() const {
        std::lock_guard<std::mutex> g(m_);
        return abortsWhileHeld_;
    }
    int OpenStreams() const {
        std::lock_guard<std::mutex> g(m_);
        return int(open_.size());
    }
    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return pred(*this); });
    }
    // For WaitFor's predicate (the lock is held there).
    int CountLocked(Call c) const { return count_[c]; }

    PaError OpenStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                       double sampleRate, unsigned long framesPerBuffer, PaStreamFlags flags) override {
        PaError f;
        if (Enter(Open, f)) return f;
        PaError e = TPaStreamApi::OpenStream(stream, input, output, sampleRate, framesPerBuffer, flags);
        std::lock_guard<std::mutex> g(m_);
        if (e == paNoError) open_.insert(*stream);
        cv_.notify_all();
        return e;
    }
    PaError StartStream(PaStream* s) override {
        PaError f;
        if (Enter(Start, f)) return f;
        return TPaStreamApi::StartStream(s);
    }
    PaError StopStream(PaStream* s) override {
        PaError f;
        if (Enter(Stop, f)) return f;
        return TPaStreamApi::StopStream(s);
    }
    PaError AbortStream(PaStream* s) override {
        {
            std::lock_guard<std::mutex> g(m_);
            if (StaleLocked(s, Abort)) return paBadStreamPtr;
            if (held_[Read] || held_[Write]) ++abortsWhileHeld_;
            // A stream in the middle of its close is as good as freed.
            if (held_[Close]) ++staleUses_;
        }
        PaError f;
        if (Enter(Abort, f)) return f;
        return TPaStreamApi::AbortStream(s);
    }
    PaError CloseStream(PaStream* s) override {
        {
            std::lock_guard<std::mutex> g(m_);
            if (StaleLocked(s, Close)) return paBadStreamPtr;
        }
        PaError f;
        bool failed = Enter(Close, f);
        PaError e = failed ? f : TPaStreamApi::CloseStream(s);
        std::lock_guard<std::mutex> g(m_);
        if (!failed) open_.erase(s);
        cv_.notify_all();
        return e;
    }
    PaError ReadStream(PaStream* s, void* buffer, unsigned long frames) override {
        PaError f;
        bool failed = Enter(Read, f);
        if (failed && f != paInputOverflowed) return f;
        PaError e = TPaStreamApi::ReadStream(s, buffer, frames);
        Pace();
        return failed && e == paNoError ? f : e;
    }
    PaError WriteStream(PaStream* s, const void* buffer, unsigned long frames) override {
        PaError f;
        bool failed = Enter(Write, f);
        if (failed && f != paOutputUnderflowed) return f;
        PaError e = TPaStreamApi::WriteStream(s, buffer, frames);
        Pace();
        return failed && e == paNoError ? f : e;
    }

    long GetStreamWriteAvailable(PaStream* s) override {
        {
            std::lock_guard<std::mutex> g(m_);
            ++count_[WriteAvailable];
            cv_.notify_all();
            if (writeAvailableSet_) return writeAvailable_;
        }
        return TPaStreamApi::GetStreamWriteAvailable(s);
    }

private:
    void Pace() const {
        if (paceMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(paceMs_.load()));
    }
    // A call on a stream that is not open is counted, never passed on.
    bool StaleLocked(PaStream* s, Call c) {
        if (open_.count(s)) return false;
        ++staleUses_;
        ++count_[c];
        cv_.notify_all();
        return true;
    }
    // Counts the call, waits in a hold, and tells whether it is to fail.
    bool Enter(Call c, PaError& code) {
        std::unique_lock<std::mutex> g(m_);
        ++count_[c];
        cv_.notify_all();
        if (hold_[c]) {
            held_[c] = true;
            released_[c] = false;
            cv_.notify_all();
            cv_.wait(g, [&] { return released_[c]; });
            held_[c] = false;
        }
        if (fail_[c].second > 0) {
            --fail_[c].second;
            code = fail_[c].first;
            return true;
        }
        return false;
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool hold_[kCalls] = {}, held_[kCalls] = {}, released_[kCalls] = {};
    std::pair<PaError, int> fail_[kCalls] = {};
    int count_[kCalls] = {};
    int staleUses_ = 0, abortsWhileHeld_ = 0;
    long writeAvailable_ = 0;
    bool writeAvailableSet_ = false;
    std::set<PaStream*> open_;
    std::atomic<int> paceMs_{0};
    std::atomic<int> searchMs_{0};
    int searches_ = 0;
};

}  // namespace nuv::test
