// A raw pseudo-terminal for tests of device code: the code under test opens
// the terminal side by its /dev/pts/N path like any device node; the test
// holds the master, writes what the device would send and reads what the
// code wrote. Raw mode passes every byte unchanged in both directions.
#pragma once

#include <cstddef>
#include <string>

namespace nuv::test {

class Pty {
public:
    Pty();  // Ok() is false when no pty could be made
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool Ok() const { return master_ >= 0; }
    int Master() const { return master_; }
    // "/dev/pts/N".
    const std::string& Path() const { return path_; }
    // The terminal side hangs up: its reads give EIO from now on.
    void CloseMaster();

    // Bytes for the terminal side to read.
    bool Send(const std::string& bytes);
    // Exactly n bytes written by the terminal side, waiting up to
    // timeoutMs for them; fewer when they do not come.
    std::string Receive(size_t n, int timeoutMs = 5000);
    // True when nothing written by the terminal side arrives in waitMs.
    bool Quiet(int waitMs = 50);

private:
    int master_ = -1;
    std::string path_;
};

// Waits up to timeoutMs until fd has data to read.
bool WaitReadable(int fd, int timeoutMs = 5000);

}  // namespace nuv::test
