// A program run by a test as a child process: its standard input read from
// a file (or the null device), its output written to a file, signalled and
// reaped with a deadline. The destructor kills and reaps a child still
// running, so no process outlives its test. One test thread uses an object.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace nuv::test {

class ChildProgram {
public:
    struct Options {
        std::string input;      // file for standard input; empty: /dev/null
        std::string output;     // file for standard output (created, truncated); empty: /dev/null
        bool errorsToOutput = true;  // standard error to the output file too, else to /dev/null
    };
    // argv[0] is searched in PATH when it has no '/'. Pid() is -1 when the
    // fork failed; a program that cannot be run ends with status 127.
    ChildProgram(const std::vector<std::string>& argv, const Options& options);
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    pid_t Pid() const { return pid_; }
    bool Running();
    void Signal(int sig);
    // The exit status (128 + signal for a killed child); -1 when it did not
    // end within timeoutMs.
    int Wait(int timeoutMs);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// Polls condition every 10 ms until it holds or timeoutMs has passed; its
// last value.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);

}  // namespace nuv::test
