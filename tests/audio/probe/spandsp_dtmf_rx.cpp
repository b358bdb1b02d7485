// Reference DTMF receiver for the decoder tests: spandsp's dtmf_rx with
// its default settings over raw 8000 Hz int16 files. Prints one line per
// file: the file name, a blank and the digits heard (nothing after the
// blank when none).
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void Collect(void* user, const char* digits, int len) {
    static_cast<std::string*>(user)->append(digits, static_cast<size_t>(len));
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        FILE* f = std::fopen(argv[i], "rb");
        if (f == nullptr) {
            std::fprintf(stderr, "cannot open %s\n", argv[i]);
            return 2;
        }
        std::string got;
        dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, Collect, &got);
        std::vector<int16_t> buf(160);
        size_t n;
        while ((n = std::fread(buf.data(), sizeof(int16_t), buf.size(), f)) > 0)
            dtmf_rx(rx, buf.data(), static_cast<int>(n));
        std::fclose(f);
        dtmf_rx_free(rx);
        std::printf("%s %s\n", argv[i], got.c_str());
    }
    return 0;
}
