/*
 * Writes executable shell scripts, among them one that records its arguments, and waits for and
 * reads back what they leave.
 */
#include "tests/support/arg_script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/temp_dir.h"

namespace nuv::test {

void WriteScript(const std::string& scriptPath, const std::string& body) {
    PutFile(scriptPath, "#!/bin/sh\n" + body + "\n");
    ::chmod(scriptPath.c_str(), 0755);
}

void WriteArgsScript(const std::string& scriptPath, const std::string& outPath,
                     const std::string& extra) {
    // The NUL after each argument keeps empty ones and those with newlines apart. outPath stands
    // in single quotes, so it must not contain one. Without arguments the redirection still
    // creates an empty file.
    WriteScript(scriptPath, "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + outPath + ".part'\nmv '" + outPath +
                                ".part' '" + outPath + "'\n" + extra);
}

std::vector<std::string> ReadArgs(const std::string& outPath) {
    const std::string all = GetFile(outPath);
    std::vector<std::string> r;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        // Only a NUL completes an argument: "a\0\0" gives "a" and an empty string.
        if (all[i] == '\0') {
            r.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    return r;
}

bool WaitForFile(const std::string& path, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    struct stat st;
    // The file is looked for before the clock, so even a timeout of 0 checks once.
    while (::stat(path.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace nuv::test
