// fake_voice_server: the scripted fake voice server as a program of its own,
// for tests that drive the client from another process. It listens on a free
// loopback port, prints "port <n>" and then one line per event on stdout, and
// runs the script of the file named on the command line, or the lines of
// standard input as they come (so a driver can feed commands while it runs).
// It ends once the script (or input) is over and every command has run; the
// exit status is 0 when no command failed, 1 otherwise, 2 on a usage error.
//
//   fake_voice_server [--record <prefix>] [script-file | -]
//
// --record writes what each connection n received to <prefix>.<n> at the end.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "tests/fakesrv/fake_voice_server.h"

namespace {

std::mutex g_print;

void Print(const std::string& line) {
    std::lock_guard<std::mutex> g(g_print);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int Usage() {
    std::fprintf(stderr, "usage: fake_voice_server [--record <prefix>] [script-file | -]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string record, script = "-";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--record" && i + 1 < argc) {
            record = argv[++i];
        } else if (a == "--help" || a == "-h" || (a.size() > 1 && a[0] == '-')) {
            return Usage();
        } else {
            script = a;
        }
    }
    std::ifstream file;
    if (script != "-") {
        file.open(script);
        if (!file) {
            std::fprintf(stderr, "fake_voice_server: cannot open script file \"%s\"\n", script.c_str());
            return 2;
        }
    }
    std::istream& in = script == "-" ? std::cin : file;
    try {
        nuv::test::FakeVoiceServer server(Print);
        Print("port " + std::to_string(server.Port()));
        std::string line;
        while (std::getline(in, line)) server.Post(line);
        while (!server.WaitDone(1000)) {
        }
        const bool failed = !server.Failures().empty();
        server.Stop();
        if (!record.empty()) {
            for (int n = 1; n <= server.Connections(); ++n) {
                const std::string path = record + "." + std::to_string(n);
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                const std::string bytes = server.Received(n);
                out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                if (!out) {
                    std::fprintf(stderr, "fake_voice_server: cannot write \"%s\"\n", path.c_str());
                    return 1;
                }
            }
        }
        Print(failed ? "end failed" : "end ok");
        return failed ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake_voice_server: %s\n", e.what());
        return 1;
    }
}
