// The fake_voice_server program in a child process, for tests whose client
// runs in another process too (the end-to-end test of the program): it
// starts the program, reads its port, feeds it script lines through its
// standard input and reads its events from its standard output. One test
// thread uses an object; the destructor kills and reaps a program that is
// still running and closes both pipes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nuv::test {

class FakeVoiceServerProcess {
public:
    // program: the path of fake_voice_server (in CMake,
    // $<TARGET_FILE:fake_voice_server>); args as on its command line. Port()
    // is 0 when it did not start or told no port within timeoutMs; Why() says
    // what went wrong.
    explicit FakeVoiceServerProcess(const std::string& program, const std::vector<std::string>& args = {},
                                    int timeoutMs = 10000);
    ~FakeVoiceServerProcess();
    FakeVoiceServerProcess(const FakeVoiceServerProcess&) = delete;
    FakeVoiceServerProcess& operator=(const FakeVoiceServerProcess&) = delete;

    int Port() const { return port_; }
    const std::string& Why() const { return why_; }

    // Writes script lines to the program's input (a line end is added when
    // missing); false when the input is closed.
    bool Post(const std::string& script);
    // Ends the input: the program ends once its commands have run.
    void CloseInput();
    // The next event line (without LF); "" at the deadline or the end of output.
    std::string NextEvent(int timeoutMs = 10000);
    // Skips event lines up to the first that starts with prefix; "" when none came.
    std::string EventStartingWith(const std::string& prefix, int timeoutMs = 10000);
    // The exit status (128 + signal for a killed program); -1 when it did
    // not end within timeoutMs. Output that comes meanwhile is dropped.
    int Wait(int timeoutMs = 10000);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    int port_ = 0;
    int toProgram_ = -1;
    int fromProgram_ = -1;
    std::string buffer_;
    std::string why_;
};

}  // namespace nuv::test
