// Real scripts for tests of code that starts external programs: a script
// that records the arguments it was given, and waiting for what a script
// leaves behind.
#pragma once

#include <string>
#include <vector>

namespace nuv::test {

// Writes an executable /bin/sh script at scriptPath that stores its
// arguments in outPath, each ended by a NUL byte. The file appears complete
// at once (written beside it, then renamed), so a reader never sees half of
// it. `extra` is shell text run after that (an exit code, a sleep).
void WriteArgsScript(const std::string& scriptPath, const std::string& outPath,
                     const std::string& extra = "");

// Writes an executable script with the given body (the "#!/bin/sh" line is
// added).
void WriteScript(const std::string& scriptPath, const std::string& body);

// The arguments an args script stored, in order.
std::vector<std::string> ReadArgs(const std::string& outPath);

// Waits until path exists, at most timeoutMs; true when it does.
bool WaitForFile(const std::string& path, int timeoutMs = 20000);

}  // namespace nuv::test
