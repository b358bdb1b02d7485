/*
 * Plays the server side of a voice connection from a script, on a thread of its own that takes
 * queued commands one at a time. Post and PostSend number and queue the commands, Run hands each
 * to RunCommand, and PumpOnce does the polling, accepting and reading, both between commands and
 * while one waits. Received bytes are kept per connection and cut into items; the expect commands
 * search them from cursor_, which moves past what they matched. mutex_ guards what test threads
 * can see and changed_ wakes them, while the sockets and the cursor belong to the server thread
 * until Stop has joined it. A command that fails also drops those queued behind it.
 */
#include "tests/fakesrv/fake_voice_server.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "net/nuv_gsmprocessor.h"
#include "net/nuv_kav_tag_markup.h"
#include "tests/support/loopback.h"

namespace nuv::test {

namespace {

// Length of "TX1\r\n" or "TX8\r\n": three characters plus CR and LF.
constexpr size_t kTxHeaderBytes = 5;
// A filler is one U followed by 49 times N, as SplitFrom recognises it.
constexpr size_t kFillerBytes = 50;
// Playing time of one block, on which paced sending bases its schedule: a packet of five blocks
// lasts 200 ms.
constexpr int kBlockMs = 40;

// Newest-version line and server versions that choose each login variant.
constexpr char kNewestVersion[] = "2014004";
constexpr char kNewerServerVersion[] = "2014004";
constexpr char kOlderServerVersion[] = "2010002";
// Goes out as the KP tag in the "older" login variant, unless the script gives a KP of its own.
constexpr char kDefaultControlValue[] = "123456";

// Accepts the whole string or nothing, within lo and hi inclusive. On failure v keeps its value,
// so a caller's default survives.
bool ParseInt(const std::string& s, long long lo, long long hi, long long& v) {
    if (s.empty()) return false;
    // Decimal, or hex after "0x": a leading zero never means octal here.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    // "0x1F" is read from its third character in base 16 and gives 31. A bare "0x" is too short to
    // count as hex; decimal reading stops at the x and the end check rejects it.
    const long long r = std::strtoll(s.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || r < lo || r > hi) return false;
    v = r;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Join(const std::vector<std::string>& v, size_t from, const char* sep) {
    std::string r;
    for (size_t i = from; i < v.size(); ++i) {
        if (i > from) r += sep;
        r += v[i];
    }
    return r;
}

// Script arguments are glued together without a separator, so send "ab" "cd" writes abcd; a blank
// has to be inside quotes.
std::string Concat(const std::vector<std::string>& v, size_t from) { return Join(v, from, ""); }

// High byte first: 258 becomes the bytes 01 02.
std::string Big16(uint16_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// With from = 1 the marker's name is skipped: {"networks", "Main"} gives "1\r\nMain\r\n". The min
// keeps the unsigned subtraction from wrapping when from lies past the end; the count is then 0.
std::string CountedLines(const std::vector<std::string>& lines, size_t from) {
    std::string r = std::to_string(lines.size() - std::min(from, lines.size())) + "\r\n";
    for (size_t i = from; i < lines.size(); ++i) r += lines[i] + "\r\n";
    return r;
}

// The shapes of the server's markers, by payload.
enum class Shape {
    None,           // the marker byte alone
    Index,          // a 2-byte big-endian wire index
    Lines,          // a count line, then that many lines
    PrefixedLines,  // 2 bytes (read and ignored by the client), then as Lines
    Count,          // one count line only
    OneLine,        // one line
    Message,        // count, sender line, text lines, flag line
};

// Ties a script word to its byte on the wire and to the layout of what follows that byte.
struct MarkerName {
    const char* name;
    uint8_t byte;
    Shape shape;
};

constexpr MarkerName kMarkers[] = {
    {"keepalive", 0x00, Shape::None},
    {"grant", 0x01, Shape::Index},
    {"clients", 0x03, Shape::PrefixedLines},
    {"clients-count", 0x82, Shape::Count},
    {"clients-diff", 0x83, Shape::PrefixedLines},
    {"clients-change", 0x84, Shape::PrefixedLines},
    {"message", 0x04, Shape::Message},
    {"message-utf8", 0x85, Shape::Message},
    {"networks", 0x05, Shape::Lines},
    {"admins", 0x06, Shape::Lines},
    {"admins-compact", 0x88, Shape::Lines},
    {"access", 0x07, Shape::Lines},
    {"access-compact", 0x8B, Shape::Lines},
    {"blocked", 0x08, Shape::Lines},
    {"muted", 0x09, Shape::Lines},
    {"blocked-compact", 0x86, Shape::Lines},
    {"muted-compact", 0x87, Shape::Lines},
    {"modes", 0x0A, Shape::Lines},
    {"notices", 0x0B, Shape::Lines},
    {"notices-utf8", 0x8A, Shape::Lines},
    {"nolist", 0x80, Shape::None},
    {"soundack", 0x89, Shape::None},
    {"speaker", 0x8E, Shape::OneLine},
    {"messenger", 0x8F, Shape::OneLine},
    {"netchange", 0x90, Shape::OneLine},
    {"cache-element", 0x91, Shape::OneLine},
    {"cache-speaker", 0x92, Shape::OneLine},
    {"cache-messenger", 0x93, Shape::OneLine},
};

// Post checks a line's first word against this set, while RunCommand picks the branch. A new
// command needs both: a name listed here without a branch there would be reported as done without
// doing anything.
const std::set<std::string>& CommandNames() {
    static const std::set<std::string> names = {
        "timeout", "expect-login", "answer-login", "refuse", "send", "send-line", "send-marker",
        "send-voice", "approve-tx", "reject-tx", "abort-tx", "expect", "expect-line",
        "expect-voice", "expect-close", "expect-quiet", "close", "reset", "sleep", "echo", "clock", "send-random",
        "flood-voice", "send-long-message",
    };
    return names;
}

// 8 kHz mono 16-bit PCM from a WAV file of that format or a raw file.
std::vector<int16_t> ReadPcmFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open PCM file \"" + path + "\"");
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The casts through uint8_t stop bytes from 0x80 upwards from being sign-extended into the
    // higher bits.
    auto le16 = [&](size_t at) { return uint32_t(uint8_t(data[at])) | uint32_t(uint8_t(data[at + 1])) << 8; };
    auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
    if (data.size() >= 12 && data.compare(0, 4, "RIFF") == 0 && data.compare(8, 4, "WAVE") == 0) {
        size_t at = 12;
        bool formatOk = false;
        // Walks the chunks, each an 4-byte id and a 4-byte length before its body, until the
        // samples are found. Chunks other than the format and the data are stepped over.
        while (at + 8 <= data.size()) {
            const std::string id = data.substr(at, 4);
            const size_t len = le32(at + 4);
            const size_t body = at + 8;
            if (id == "fmt " && body + 16 <= data.size()) {
                // The format chunk has to say PCM (1), one channel, 8000 samples a second and 16
                // bits; anything else is refused rather than converted.
                formatOk = le16(body) == 1 && le16(body + 2) == 1 && le32(body + 4) == 8000 && le16(body + 14) == 16;
                if (!formatOk)
                    throw std::runtime_error("WAV file \"" + path + "\" is not 8000 Hz mono 16-bit PCM");
            } else if (id == "data") {
                if (!formatOk) throw std::runtime_error("WAV file \"" + path + "\" has no format before its data");
                // The length is clipped to what the file holds, so a header that claims more than
                // is there does no harm.
                data = data.substr(body, std::min(len, data.size() - body));
                break;
            }
            // Chunk bodies are padded to an even length: one of 5 bytes takes up 6.
            at = body + len + (len & 1);
        }
    }
    // Two bytes make a sample, so an odd last byte is dropped: 5 bytes give 2 samples.
    std::vector<int16_t> pcm(data.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(uint16_t(uint8_t(data[2 * i])) | uint16_t(uint8_t(data[2 * i + 1])) << 8);
    return pcm;
}

}  // namespace

// ---- Client stream --------------------------------------------------------

int ClientItem::Blocks() const {
    // A TX8 packet carries one block and a TX1 packet five. SplitFrom gives the Voice kind to no
    // other header, and an unfinished packet has the Partial kind and so counts 0.
    if (kind != Voice) return 0;
    return bytes.compare(0, kTxHeaderBytes, "TX8\r\n") == 0 ? 1 : 5;
}

namespace {

// Items of bytes[from, size), all complete ones plus a Partial tail.
void SplitFrom(const std::string& bytes, size_t from, const std::function<int64_t(size_t)>& arrivalUs,
               std::vector<ClientItem>& out) {
    // Each round picks a kind and the length it needs, then cuts that many bytes. The length is at
    // least one, so the loop always advances, and an item that needs more than is left can only be
    // the last.
    size_t p = from;
    while (p < bytes.size()) {
        ClientItem it;
        it.offset = p;
        const size_t left = bytes.size() - p;
        size_t need = 0;
        // Compares no more bytes than have arrived, so a stream ending in "TX" passes as a voice
        // packet in progress. It then becomes Partial because its length is not there yet.
        auto startsWith = [&](const char* s) {
            const size_t n = std::strlen(s);
            return bytes.compare(p, std::min(n, left), s, std::min(n, left)) == 0;
        };
        // Voice has to be tried before lines: its header ends in a line feed and would otherwise
        // be cut off as a line of five bytes, leaving the audio to be read as text.
        if (startsWith("TX1\r\n")) {
            it.kind = ClientItem::Voice;
            need = kTxHeaderBytes + 5 * GSM_BLOCK_BYTES;
        } else if (startsWith("TX8\r\n")) {
            it.kind = ClientItem::Voice;
            need = kTxHeaderBytes + GSM_BLOCK_BYTES;
        } else if (bytes[p] == 'U' && bytes.find_first_not_of('N', p + 1) >= std::min(p + kFillerBytes, bytes.size())) {
            // No byte other than N was found among those that follow the U and have arrived, up to
            // 49 of them. A lone U at the end of the stream is thus a filler in progress, while
            // "UX" is the start of a line.
            it.kind = ClientItem::Filler;
            need = kFillerBytes;
        } else {
            const size_t lf = bytes.find('\n', p);
            it.kind = ClientItem::Line;
            // Without a line feed the needed length is set one above what is left, which turns the
            // unfinished line into a Partial below.
            need = lf == std::string::npos ? left + 1 : lf + 1 - p;
        }
        if (need > left) {
            it.kind = ClientItem::Partial;
            need = left;
        }
        it.bytes = bytes.substr(p, need);
        // An item's time is the arrival of its last byte, the moment it became complete.
        if (arrivalUs) it.atUs = arrivalUs(p + need - 1);
        out.push_back(std::move(it));
        p += need;
    }
}

}  // namespace

// Splits a whole stream from its start. arrivalUs may be empty; the items' times are then not set.
std::vector<ClientItem> SplitClientStream(const std::string& bytes, const std::function<int64_t(size_t)>& arrivalUs) {
    std::vector<ClientItem> r;
    SplitFrom(bytes, 0, arrivalUs, r);
    return r;
}

// ---- Script text ----------------------------------------------------------

bool UnescapeScriptText(const std::string& text, std::string& out, std::string& why) {
    // The result is built aside and handed over at the end, so out stays as it was when the text
    // is malformed.
    std::string r;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            r += text[i];
            continue;
        }
        if (++i >= text.size()) {
            why = "backslash at the end of \"" + text + "\"";
            return false;
        }
        switch (text[i]) {
            case '\\': r += '\\'; break;
            case '"': r += '"'; break;
            case 'r': r += '\r'; break;
            case 'n': r += '\n'; break;
            case 't': r += '\t'; break;
            case '0': r += '\0'; break;
            case 'x': {
                // The length checks come before the characters are read, so "\x4" at the end of
                // the text gives -1 and an error. "\x41" gives 4 * 16 + 1 = 65, the letter A.
                const int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
                const int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
                if (hi < 0 || lo < 0) {
                    why = "\\x needs two hex digits in \"" + text + "\"";
                    return false;
                }
                r += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                why = std::string("unknown escape \\") + text[i] + " in \"" + text + "\"";
                return false;
        }
    }
    out = std::move(r);
    return true;
}

// Writes any bytes as printable text that UnescapeScriptText turns back into the same bytes. Byte
// 0xE9 becomes \xE9.
std::string EscapeBytes(const std::string& bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string r;
    // The unsigned type keeps c >> 4 between 0 and 15; a negative char would index outside the
    // digit table.
    for (unsigned char c : bytes) {
        if (c == '\\' || c == '"') {
            r += '\\';
            r += static_cast<char>(c);
        } else if (c == '\r') {
            r += "\\r";
        } else if (c == '\n') {
            r += "\\n";
        } else if (c == '\t') {
            r += "\\t";
        } else if (c >= 0x20 && c < 0x7F) {
            r += static_cast<char>(c);
        } else {
            r += "\\x";
            r += hex[c >> 4];
            r += hex[c & 15];
        }
    }
    return r;
}

// Works in two steps: a token is first cut out with its escapes untouched, then unescaped. Quotes
// group blanks and disappear, so a"b c"d is the one token ab cd, and "" is an empty token. A blank
// or comment line succeeds with no tokens.
bool SplitScriptLine(const std::string& line, std::vector<std::string>& tokens, std::string& why) {
    tokens.clear();
    size_t i = 0;
    const size_t n = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (i < n) {
        while (i < n && blank(line[i])) ++i;
        // A # starts a comment just where a token could begin; in a#b it is an ordinary character.
        if (i >= n || line[i] == '#') break;
        std::string raw;
        bool quoted = false;
        while (i < n && (quoted || !blank(line[i]))) {
            const char c = line[i];
            if (c == '\\' && i + 1 < n) {
                raw += c;
                raw += line[i + 1];
                i += 2;
                continue;
            }
            if (c == '"') {
                quoted = !quoted;
                ++i;
                continue;
            }
            raw += c;
            ++i;
        }
        if (quoted) {
            why = "unterminated quote in: " + line;
            return false;
        }
        std::string tok;
        if (!UnescapeScriptText(raw, tok, why)) return false;
        tokens.push_back(std::move(tok));
    }
    return true;
}

// ---- Audio and packets ----------------------------------------------------

std::vector<int16_t> TonePcm(int hz, int ms, int amplitude) {
    // 8 samples make a millisecond at 8000 Hz, so 1000 ms give 8000 samples. A negative duration
    // gives none.
    const size_t n = static_cast<size_t>(std::max(ms, 0)) * 8;
    std::vector<int16_t> pcm(n);
    for (size_t i = 0; i < n; ++i)
        pcm[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / 8000.0)));
    return pcm;
}

std::vector<std::string> EncodeGsmBlocks(const std::vector<int16_t>& pcm) {
    // One codec object encodes the whole run, so whatever state it keeps passes from block to
    // block.
    TGSM49Processor codec;
    std::vector<std::string> blocks;
    int16_t samples[GSM_BLOCK_SAMPLES];
    for (size_t at = 0; at < pcm.size(); at += GSM_BLOCK_SAMPLES) {
        const size_t n = std::min<size_t>(GSM_BLOCK_SAMPLES, pcm.size() - at);
        // The buffer is cleared for each block, so a last block with too few samples is filled up
        // with silence instead of the previous block's end.
        std::fill(std::begin(samples), std::end(samples), 0);
        std::copy_n(pcm.begin() + static_cast<ptrdiff_t>(at), n, samples);
        uint8_t block[GSM_BLOCK_BYTES] = {};
        codec.EncodeBlock(samples, block);
        blocks.emplace_back(reinterpret_cast<const char*>(block), GSM_BLOCK_BYTES);
    }
    return blocks;
}

// False means that a block was refused or that bytes were left over after the last whole block.
// pcm then still holds what was decoded up to that point.
bool DecodeGsmBlocks(const std::string& blocks, std::vector<int16_t>& pcm) {
    TGSM49Processor codec;
    pcm.clear();
    int16_t samples[GSM_BLOCK_SAMPLES];
    for (size_t at = 0; at + GSM_BLOCK_BYTES <= blocks.size(); at += GSM_BLOCK_BYTES) {
        if (!codec.DecodeBlock(reinterpret_cast<const uint8_t*>(blocks.data() + at), samples)) return false;
        pcm.insert(pcm.end(), std::begin(samples), std::end(samples));
    }
    return blocks.size() % GSM_BLOCK_BYTES == 0;
}

std::string VoicePacket(uint16_t wireIndex, const std::vector<std::string>& blocks) {
    // The packet has no length field: the marker alone tells how much follows, 0x81 for one block
    // and 0x02 otherwise. The commands here pass either one or five blocks, then the two index
    // bytes stand between marker and audio.
    std::string r(1, blocks.size() == 1 ? '\x81' : '\x02');
    r += Big16(wireIndex);
    for (const auto& b : blocks) r += b;
    return r;
}

std::string TagLine(const std::vector<std::pair<std::string, std::string>>& tags) {
    std::string r;
    for (const auto& [tag, value] : tags) r += MakeTagElement(tag, value);
    return r;
}

// ---- The server -----------------------------------------------------------

FakeVoiceServer::FakeVoiceServer(std::function<void(const std::string&)> onEvent) : onEvent_(std::move(onEvent)) {
    listenFd_ = ListenLoopback(port_);
    if (listenFd_ < 0) throw std::runtime_error(std::string("fake voice server: cannot listen on 127.0.0.1: ") + std::strerror(errno));
    ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
    // The pipe lets other threads end the server thread's poll. When it can't be made, the
    // listening socket is closed by hand, because a constructor that throws gets no destructor
    // call.
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Saved first, because close may overwrite errno before the message is built.
        const int e = errno;
        ::close(listenFd_);
        throw std::runtime_error(std::string("fake voice server: cannot make its wake pipe: ") + std::strerror(e));
    }
    // Started last, since the thread uses the listening socket and the pipe from its first pass.
    thread_ = std::thread([this] { Run(); });
}

FakeVoiceServer::~FakeVoiceServer() { Stop(); }

// Sets the flag, wakes the thread, joins it and then closes the descriptors; closing earlier would
// pull them away from a thread still using them. A second call finds nothing to join and each
// descriptor at -1.
void FakeVoiceServer::Stop() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        stopping_ = true;
    }
    if (wakePipe_[1] >= 0) (void)!::write(wakePipe_[1], "s", 1);
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&connFd_, &listenFd_, &wakePipe_[0], &wakePipe_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    std::lock_guard<std::mutex> g(mutex_);
    // Commands that did not run count as finished, so a thread in WaitDone is released.
    finished_ = posted_;
    queue_.clear();
    changed_.notify_all();
}

// Queues one command per line and returns the number of the last, or 0 when the text held none.
// Blank and comment lines get no number. The server thread may already be running the first lines
// while later ones are being split.
int FakeVoiceServer::Post(const std::string& script) {
    int last = 0;
    size_t start = 0;
    // The comparison includes the size so that the text after the last line feed is handled too;
    // start then becomes size + 1 and ends the loop.
    while (start <= script.size()) {
        size_t end = script.find('\n', start);
        if (end == std::string::npos) end = script.size();
        const std::string line = script.substr(start, end - start);
        start = end + 1;
        Command c;
        std::string why;
        const bool ok = SplitScriptLine(line, c.tokens, why);
        if (ok && c.tokens.empty()) continue;
        if (ok && CommandNames().count(c.tokens[0]) == 0) why = "unknown command \"" + c.tokens[0] + "\"";
        c.text = line;
        while (!c.text.empty() && (c.text.back() == '\r' || c.text.back() == ' ')) c.text.pop_back();
        std::string failure;
        {
            std::lock_guard<std::mutex> g(mutex_);
            // Numbering and queueing happen under one lock, so commands posted by several threads
            // run in the order of their numbers.
            c.number = last = ++posted_;
            if (why.empty() && stopping_) why = "the server has stopped";
            if (why.empty()) {
                queue_.push_back(std::move(c));
            } else {
                // A bad line is finished the moment it is posted, which keeps the two counters in
                // balance for WaitDone. It does not stop the other lines of the same script.
                ++finished_;
                failure = std::to_string(c.number) + " " + c.text + ": " + why;
                failures_.push_back(failure);
            }
        }
        // Called after the lock is released, because Event takes the same mutex.
        if (!failure.empty()) Event("fail " + failure);
    }
    if (wakePipe_[1] >= 0) (void)!::write(wakePipe_[1], "p", 1);
    return last;
}

// Sends bytes as they are, past the script parser; the escaped form is just for reports. Returns
// the command's number as Post does.
int FakeVoiceServer::PostSend(const std::string& bytes) {
    Command c;
    c.rawSend = true;
    c.tokens = {bytes};
    c.text = "send \"" + EscapeBytes(bytes) + "\"";
    int n;
    {
        std::lock_guard<std::mutex> g(mutex_);
        c.number = n = ++posted_;
        if (stopping_) {
            ++finished_;
            failures_.push_back(std::to_string(n) + " " + c.text + ": the server has stopped");
        } else {
            queue_.push_back(std::move(c));
        }
    }
    if (wakePipe_[1] >= 0) (void)!::write(wakePipe_[1], "p", 1);
    return n;
}

// True means that the posted commands have ended, not that they succeeded; Failures tells that.
// posted_ is read again at each wake, so commands posted during the wait are waited for as well.
bool FakeVoiceServer::WaitDone(int timeoutMs) {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return finished_ >= posted_; });
}

std::vector<std::string> FakeVoiceServer::Failures() const {
    std::lock_guard<std::mutex> g(mutex_);
    return failures_;
}

std::vector<std::string> FakeVoiceServer::Events() const {
    std::lock_guard<std::mutex> g(mutex_);
    return events_;
}

int FakeVoiceServer::Connections() const {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<int>(connections_.size());
}

// The caller holds mutex_ and uses the pointer just while it does. Zero or less means the latest
// connection, 1 the first one; a number that does not exist gives null.
const FakeVoiceServer::Connection* FakeVoiceServer::Conn(int n) const {
    if (connections_.empty()) return nullptr;
    if (n <= 0) return &connections_.back();
    if (static_cast<size_t>(n) > connections_.size()) return nullptr;
    return &connections_[static_cast<size_t>(n) - 1];
}

std::string FakeVoiceServer::Received(int connection) const {
    std::lock_guard<std::mutex> g(mutex_);
    const Connection* c = Conn(connection);
    return c ? c->bytes : std::string();
}

int64_t FakeVoiceServer::ArrivalUs(const Connection& c, size_t offset) const {
    // Each chunk stores the offset just past its last byte, so the first one ending beyond offset
    // holds that byte. With ends at 10 and 25, offset 9 is in the first and offset 10 in the
    // second. An offset past everything gets the last chunk's time, or 0 when there is none.
    auto it = std::upper_bound(c.chunks.begin(), c.chunks.end(), offset,
                               [](size_t off, const Chunk& ch) { return off < ch.endOffset; });
    return it == c.chunks.end() ? (c.chunks.empty() ? 0 : c.chunks.back().atUs) : it->atUs;
}

std::vector<ClientItem> FakeVoiceServer::Items(int connection) const {
    std::lock_guard<std::mutex> g(mutex_);
    const Connection* c = Conn(connection);
    if (!c) return {};
    std::vector<ClientItem> r = c->items;
    // Adds what ReportItems has not taken over yet, including an unfinished tail as a Partial,
    // without changing the stored connection.
    SplitFrom(c->bytes, c->parsedTo, [&](size_t off) { return ArrivalUs(*c, off); }, r);
    return r;
}

std::map<std::string, std::string> FakeVoiceServer::LoginTags(int connection) const {
    std::lock_guard<std::mutex> g(mutex_);
    const Connection* c = Conn(connection);
    return c ? c->loginTags : std::map<std::string, std::string>();
}

bool FakeVoiceServer::ClientClosed(int connection) const {
    std::lock_guard<std::mutex> g(mutex_);
    const Connection* c = Conn(connection);
    return c && c->clientClosed;
}

// Returns the offset just past the match, which can serve as from in the next call, or npos when
// time runs out. Each wake looks at the latest connection, which may have changed during the wait.
size_t FakeVoiceServer::WaitForReceived(const std::string& pattern, int timeoutMs, size_t from) {
    std::unique_lock<std::mutex> g(mutex_);
    size_t found = std::string::npos;
    changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
        const Connection* c = Conn(0);
        if (!c || from > c->bytes.size()) return false;
        const size_t at = c->bytes.find(pattern, from);
        if (at == std::string::npos) return false;
        found = at + pattern.size();
        return true;
    });
    return found;
}

bool FakeVoiceServer::WaitForSize(size_t bytes, int timeoutMs) {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
        const Connection* c = Conn(0);
        return c && c->bytes.size() >= bytes;
    });
}

// Counts complete items that begin at from or later. Partial ones are not in the stored list, so a
// half-received packet does not count.
bool FakeVoiceServer::WaitForItems(ClientItem::Kind kind, size_t n, int timeoutMs, size_t from) {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
        const Connection* c = Conn(0);
        if (!c) return false;
        return static_cast<size_t>(std::count_if(c->items.begin(), c->items.end(), [&](const ClientItem& it) {
                   return it.kind == kind && it.offset >= from;
               })) >= n;
    });
}

bool FakeVoiceServer::WaitForConnections(int n, int timeoutMs) {
    std::unique_lock<std::mutex> g(mutex_);
    // Closed connections stay in the list, so n counts those accepted so far and not those open.
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                             [&] { return static_cast<int>(connections_.size()) >= n; });
}

bool FakeVoiceServer::WaitForClientClose(int timeoutMs, int connection) {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
        const Connection* c = Conn(connection);
        return c && c->clientClosed;
    });
}

std::vector<SentBytes> FakeVoiceServer::Sent() const {
    std::lock_guard<std::mutex> g(mutex_);
    return sent_;
}

// Arrival times and send times share this zero point, so the two can be compared directly.
int64_t FakeVoiceServer::NowUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count();
}

void FakeVoiceServer::Event(const std::string& text) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        events_.push_back(text);
        changed_.notify_all();
    }
    // Runs without the lock, so the callback may call the getters. It comes on the server thread,
    // except for a line that Post refuses, which is reported on the posting thread.
    if (onEvent_) onEvent_(text);
}

// ---- Server thread --------------------------------------------------------

void FakeVoiceServer::Run() {
    for (;;) {
        Command c;
        bool have = false;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (stopping_) return;
            if (!queue_.empty()) {
                c = std::move(queue_.front());
                queue_.pop_front();
                have = true;
            }
        }
        try {
            if (have) {
                RunCommand(c);
            } else {
                // With nothing queued the thread waits without a limit but keeps reading the
                // client. A wake byte ends the wait and the loop looks at the queue again. New
                // connections are left waiting until expect-login accepts them.
                PumpOnce(Clock::time_point::max(), false, false);
            }
        } catch (const Failed&) {
            return;  // only a stop ends the loop
        }
    }
}

void FakeVoiceServer::RunCommand(const Command& c) {
    std::string failure;
    try {
        const std::string& name = c.tokens[0];
        const std::vector<std::string> args(c.tokens.begin() + 1, c.tokens.end());
        // Reads argument i as a number in a range. A missing one takes the default just where it
        // is optional; a malformed one fails the command in either case.
        auto number = [&](size_t i, long long lo, long long hi, long long dflt, bool optional) {
            if (i >= args.size()) {
                if (optional) return dflt;
                throw Failed("missing argument " + std::to_string(i + 1));
            }
            long long v = 0;
            if (!ParseInt(args[i], lo, hi, v))
                throw Failed("argument \"" + args[i] + "\" is not a number from " + std::to_string(lo) + " to " +
                             std::to_string(hi));
            return v;
        };
        // Tested first: raw bytes sit where the name would be, and bytes that happen to spell a
        // command must still be sent.
        if (c.rawSend) {
            WriteAll(c.tokens[0]);
        } else if (name == "timeout") {
            // Stays in force for the commands that follow, until another timeout replaces it.
            waitMs_ = static_cast<int>(number(0, 1, 3600000, 0, false));
        } else if (name == "expect-login") {
            CmdExpectLogin();
        } else if (name == "answer-login") {
            if (args.empty() || (args[0] != "newer" && args[0] != "older"))
                throw Failed("the variant is \"newer\" or \"older\"");
            CmdAnswerLogin(std::vector<std::string>(args.begin() + 1, args.end()), args[0]);
        } else if (name == "refuse") {
            static const std::set<std::string> refusals = {"WRONG", "BLOCK", "DUPL", "ERROR"};
            if (args.empty() || refusals.count(args[0]) == 0)
                throw Failed("the refusal is WRONG, BLOCK, DUPL or ERROR");
            CmdAnswerLogin(args, "newer");
        } else if (name == "send") {
            WriteAll(Concat(args, 0));
        } else if (name == "send-line") {
            WriteAll(Concat(args, 0) + "\r\n");
        } else if (name == "send-marker") {
            CmdSendMarker(args);
        } else if (name == "send-voice") {
            CmdSendVoice(args);
        } else if (name == "approve-tx") {
            // The grant marker and a 2-byte index; without an argument the bytes are 01 00 00.
            WriteAll(std::string(1, '\x01') + Big16(static_cast<uint16_t>(number(0, 0, 65535, 0, true))));
        } else if (name == "reject-tx") {
            const std::string silence(reinterpret_cast<const char*>(GSM_SILENCE_BLOCK), GSM_BLOCK_BYTES);
            // A rejection looks like a one-block voice packet holding silence, so it starts with
            // 0x81.
            WriteAll(VoicePacket(static_cast<uint16_t>(number(0, 0, 65535, 0, true)), {silence}));
        } else if (name == "abort-tx") {
            WriteAll(std::string(1, '\0'));
        } else if (name == "expect") {
            CmdExpect(Concat(args, 0));
        } else if (name == "expect-line") {
            CmdExpectLine(args);
        } else if (name == "expect-voice") {
            CmdExpectVoice(args);
        } else if (name == "expect-close") {
            CmdExpectClose();
        } else if (name == "expect-quiet") {
            CmdExpectQuiet(static_cast<int>(number(0, 0, 3600000, 0, false)));
        } else if (name == "close") {
            CloseConnection();
        } else if (name == "reset") {
            // A zero linger time makes the close send RST: the client's next
            // read fails with a reset instead of seeing an orderly end.
            if (connFd_ >= 0) {
                const linger l{1, 0};
                ::setsockopt(connFd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            CloseConnection();
        } else if (name == "send-random") {
            const size_t n = static_cast<size_t>(number(0, 1, 16 << 20, 0, false));
            // The seed has to be at least 1: from zero, the shifts and exclusive-ors below would
            // give zero for ever.
            uint32_t x = static_cast<uint32_t>(number(1, 1, 0xFFFFFFFFLL, 1, true));
            std::string bytes(n, '\0');
            for (char& b : bytes) {  // xorshift32: the same bytes for the same seed
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                b = static_cast<char>(x >> 24);
            }
            WriteAll(bytes);
        } else if (name == "clock") {
            Event("clock " + std::to_string(NowUs() / 1000));
        } else if (name == "sleep") {
            CmdSleep(static_cast<int>(number(0, 0, 3600000, 0, false)));
        } else if (name == "echo") {
            Event("echo " + Join(args, 0, " "));
        } else if (name == "flood-voice") {
            CmdFloodVoice(static_cast<uint16_t>(number(0, 0, 65535, 0, false)),
                          static_cast<int>(number(1, 1, 3600000, 0, false)));
        } else if (name == "send-long-message") {
            if (args.size() < 2) throw Failed("send-long-message needs a sender and a flag");
            CmdSendLongMessage(args[0], args[1], static_cast<int>(number(2, 0, 1000000, 0, false)),
                               static_cast<int>(number(3, 1, 65536, 0, false)));
        }
    } catch (const Failed& f) {
        bool stopping;
        {
            // Failed is thrown both for a command's own failure and by PumpOnce when the server
            // stops. The flag tells them apart: a stop passes on to Run and ends the thread, a
            // failure is reported.
            std::lock_guard<std::mutex> g(mutex_);
            stopping = stopping_;
        }
        if (stopping) throw;
        failure = f.why;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    const std::string label = std::to_string(c.number) + " " + c.text;
    if (failure.empty()) {
        // Reported before finished_ goes up, so a test that returns from WaitDone finds the event
        // already in the list.
        Event("done " + label);
    } else {
        Event("fail " + label + ": " + failure);
    }
    std::lock_guard<std::mutex> g(mutex_);
    if (!failure.empty()) {
        failures_.push_back(label + ": " + failure);
        // The dropped commands count as finished. With five posted and the second failing, the
        // first gives 1, the three in the queue bring it to 4 and the failed one to 5.
        finished_ += static_cast<int>(queue_.size());
        queue_.clear();
    }
    ++finished_;
    changed_.notify_all();
}

// One pass of waiting: it polls what was asked for, handles what came and returns at the first
// activity or at the deadline. The result tells just whether the connection can be written to, so
// callers test their own condition again after each pass.
bool FakeVoiceServer::PumpOnce(Clock::time_point deadline, bool acceptWanted, bool writeWanted) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Every wait goes through here, so this throw is what takes a command out of a long wait
        // when Stop is called.
        if (stopping_) throw Failed("the server stops");
    }
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wakePipe_[0], POLLIN, 0};
    const int listenAt = acceptWanted ? static_cast<int>(n) : -1;
    if (acceptWanted) fds[n++] = {listenFd_, POLLIN, 0};
    int connAt = -1;
    bool readable = false;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Once the client has closed, its socket would count as readable at every poll and the
        // wait would turn into a busy loop, so it is no longer polled for reading.
        readable = connFd_ >= 0 && !connections_.empty() && !connections_.back().clientClosed;
    }
    if (connFd_ >= 0 && (readable || writeWanted)) {
        connAt = static_cast<int>(n);
        fds[n++] = {connFd_, static_cast<short>((readable ? POLLIN : 0) | (writeWanted ? POLLOUT : 0)), 0};
    }
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        // Rounded up to whole milliseconds: 1500 microseconds give 2, and 300 give 1. Rounding
        // down would give 0 near the deadline and make the callers spin.
        timeout = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>((left + 999) / 1000, INT_MAX));
    }
    const int r = ::poll(fds, n, timeout);
    // A timeout and an interrupted poll look the same to the caller, which checks its clock and
    // calls again.
    if (r <= 0) return false;
    if (fds[0].revents) {
        char buf[64];
        // Empties the pipe, or the next poll would return at once. The pipe is non-blocking, so
        // the last read fails instead of hanging.
        while (::read(wakePipe_[0], buf, sizeof buf) > 0) {
        }
    }
    if (listenAt >= 0 && (fds[listenAt].revents & POLLIN)) AcceptClient();
    bool writable = false;
    if (connAt >= 0) {
        const short ev = fds[connAt].revents;
        // A hangup or error also leads to a read, because the read is what finds out how the
        // connection ended and records it.
        if (readable && (ev & (POLLIN | POLLHUP | POLLERR))) ReadClient();
        writable = (ev & (POLLOUT | POLLERR | POLLHUP)) != 0;
    }
    return writable;
}

void FakeVoiceServer::AcceptClient() {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The client may have gone between the poll and the accept; the socket is non-blocking, so
    // that is no wait and no error here.
    if (fd < 0) return;
    // TCP_NODELAY sends small writes at once instead of holding them back to be merged, which
    // would disturb the timing of paced voice.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // One client is served at a time. The old connection is closed before the new record is added,
    // because CloseConnection marks the last record in the list.
    if (connFd_ >= 0) CloseConnection();
    connFd_ = fd;
    // The expect position is an offset into one connection's bytes, so it starts again for each.
    cursor_ = 0;
    int number;
    {
        std::lock_guard<std::mutex> g(mutex_);
        connections_.emplace_back();
        number = static_cast<int>(connections_.size());
    }
    Event("accepted " + std::to_string(number));
}

void FakeVoiceServer::ReadClient() {
    char buf[65536];
    // Reads until the socket has no more to give, cutting items after each piece.
    for (;;) {
        const ssize_t n = ::recv(connFd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Zero is an orderly end and a negative result an error such as a reset; both mark the
        // client as closed. The descriptor stays open until CloseConnection, so a script can still
        // close its own side later.
        if (n <= 0) {
            int number;
            {
                std::lock_guard<std::mutex> g(mutex_);
                connections_.back().clientClosed = true;
                number = static_cast<int>(connections_.size());
                changed_.notify_all();
            }
            // Items received before the end are reported first, so the events keep the order of
            // the stream.
            ReportItems();
            Event("client-closed " + std::to_string(number) + (n < 0 ? std::string(" (") + std::strerror(errno) + ")" : ""));
            return;
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            Connection& c = connections_.back();
            c.bytes.append(buf, static_cast<size_t>(n));
            // Stores the running total and not the piece's length: reads of 10 and 15 bytes give
            // ends of 10 and 25, the rising order that ArrivalUs searches.
            c.chunks.push_back({c.bytes.size(), NowUs()});
            changed_.notify_all();
        }
        ReportItems();
    }
}

// Moves complete items from the raw bytes into the stored list and reports each once. parsedTo
// marks how far that has gone, so the next call starts after the last complete item.
void FakeVoiceServer::ReportItems() {
    std::vector<ClientItem> fresh;
    int number;
    {
        std::lock_guard<std::mutex> g(mutex_);
        Connection& c = connections_.back();
        number = static_cast<int>(connections_.size());
        SplitFrom(c.bytes, c.parsedTo, [&](size_t off) { return ArrivalUs(c, off); }, fresh);
        // The unfinished tail is left out and split afresh when more bytes are there, since its
        // kind can still change: "TX" may become either packet type.
        if (!fresh.empty() && fresh.back().kind == ClientItem::Partial) fresh.pop_back();
        for (const auto& it : fresh) {
            c.items.push_back(it);
            c.parsedTo = it.offset + it.bytes.size();
        }
        changed_.notify_all();
    }
    // Reported from the local copy after the lock is released. A five-block packet that arrived
    // after 12500 microseconds reads "client 1 +12.500ms voice TX1 5".
    for (const auto& it : fresh) {
        char at[32];
        std::snprintf(at, sizeof at, "+%.3fms", double(it.atUs) / 1000.0);
        std::string text = "client " + std::to_string(number) + " " + at + " ";
        if (it.kind == ClientItem::Line) {
            // The login line carries the password: its tags are reported by expect-login instead.
            text += it.bytes.compare(0, 3, "CT:") == 0 ? std::string("login-line") : "line \"" + EscapeBytes(it.bytes) + "\"";
        } else if (it.kind == ClientItem::Voice) {
            text += "voice " + it.bytes.substr(0, 3) + " " + std::to_string(it.Blocks());
        } else {
            text += "filler";
        }
        Event(text);
    }
}

void FakeVoiceServer::CloseConnection() {
    // Does nothing without a connection, so "close" may be repeated. The record stays in the list,
    // and tests can still read what was received.
    if (connFd_ < 0) return;
    ::close(connFd_);
    connFd_ = -1;
    int number;
    {
        std::lock_guard<std::mutex> g(mutex_);
        connections_.back().serverClosed = true;
        number = static_cast<int>(connections_.size());
        changed_.notify_all();
    }
    Event("closed " + std::to_string(number));
}

bool FakeVoiceServer::ConnectionOpen() const { return connFd_ >= 0; }

void FakeVoiceServer::WriteAll(const std::string& bytes) {
    // One limit for the whole write, however many pieces it takes.
    const auto deadline = Deadline(waitMs_);
    size_t off = 0;
    while (off < bytes.size()) {
        if (!ConnectionOpen()) throw Failed("no client connection to write to");
        // MSG_NOSIGNAL makes a write to a closed connection return an error; otherwise SIGPIPE
        // could end the whole test program. A short count is normal, and the loop goes on from
        // off.
        const ssize_t n = ::send(connFd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Clock::now() >= deadline)
                throw Failed("the client does not read: " + std::to_string(bytes.size() - off) + " bytes unsent after " +
                             std::to_string(waitMs_) + " ms");
            // Waits for room and reads at the same time. If the client is itself stuck in a write,
            // reading its bytes lets both sides move on.
            PumpOnce(deadline, false, true);
            continue;
        }
        throw Failed(std::string("write to the client failed: ") + std::strerror(errno));
    }
    // Recorded after the last byte was accepted, so the time is that of the end of the write; a
    // write that fails leaves no record.
    std::lock_guard<std::mutex> g(mutex_);
    sent_.push_back({static_cast<int>(connections_.size()), NowUs(), bytes});
}

void FakeVoiceServer::Fail(const std::string& why) { throw Failed(why); }

// ---- Commands -------------------------------------------------------------

void FakeVoiceServer::CmdExpectLogin() {
    const auto deadline = Deadline(waitMs_);
    for (;;) {
        // A connection is accepted when none is open or when the current one has ended without a
        // usable line. Until then a second client waits.
        bool needAccept = connFd_ < 0;
        ClientItem line;
        bool found = false;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (!needAccept) {
                const Connection& c = connections_.back();
                for (const auto& it : c.items) {
                    // What a client left unread on a connection it closed is
                    // no answer to this command: it logs in on a new one.
                    if (c.clientClosed && it.bytes.compare(0, 3, "CT:") != 0) continue;
                    if (it.offset >= cursor_ && it.kind == ClientItem::Line) {
                        line = it;
                        found = true;
                        break;
                    }
                }
                // A client that gave up on this connection will come back on a new one.
                if (!found && c.clientClosed) needAccept = true;
            }
        }
        if (found) {
            // The line is used up before it is checked, so a bad first line is not found again by
            // a later command.
            cursor_ = line.offset + line.bytes.size();
            // Five bytes is the shortest form, "CT:" and CR LF, which also keeps size - 5 below
            // from wrapping. "CT:abc\r\n" has 8 bytes and leaves the 3 of abc.
            if (line.bytes.compare(0, 3, "CT:") != 0 || line.bytes.size() < 5 ||
                line.bytes.compare(line.bytes.size() - 2, 2, "\r\n") != 0)
                Fail("the first line is not a login line: \"" + EscapeBytes(line.bytes.substr(0, 80)) + "\"");
            TagElement elements[64];
            TagElementTable table;
            table.Elements = elements;
            table.Capacity = 64;
            const std::string body = line.bytes.substr(3, line.bytes.size() - 5);
            if (ParseTagElements(table, body.data(), static_cast<int32_t>(body.size())) < 0)
                Fail("the login line's tags do not parse");
            std::map<std::string, std::string> tags;
            std::string summary;
            for (int32_t i = 0; i < table.Count; ++i) {
                const std::string tag(elements[i].Tag, static_cast<size_t>(elements[i].TagLen));
                const std::string value(elements[i].Value, static_cast<size_t>(elements[i].ValueLen));
                // emplace keeps the first value when a tag is repeated.
                tags.emplace(tag, value);
                // Just these tags appear in the event text; the others can be read with LoginTags.
                if (tag == "VX" || tag == "EA" || tag == "CL" || tag == "NT" || tag == "CEF")
                    summary += " " + tag + "=\"" + EscapeBytes(value) + "\"";
            }
            int number;
            {
                std::lock_guard<std::mutex> g(mutex_);
                connections_.back().loginTags = tags;
                number = static_cast<int>(connections_.size());
            }
            Event("login " + std::to_string(number) + summary);
            return;
        }
        // Checked after the search, so a line that has already arrived is accepted even when the
        // time is up.
        if (Clock::now() >= deadline)
            Fail(needAccept ? "no client connected within " + std::to_string(waitMs_) + " ms"
                            : "no login line within " + std::to_string(waitMs_) + " ms");
        PumpOnce(deadline, needAccept, false);
    }
}

// args[0] goes into the AL tag, be it an access level or the word of a refusal. For "newer" and OK
// the answer is the newest-version line, then one line with SV and AL; further TAG=value arguments
// add to these or replace them.
void FakeVoiceServer::CmdAnswerLogin(const std::vector<std::string>& args, const std::string& variant) {
    if (args.empty()) Fail("missing access level");
    std::vector<std::pair<std::string, std::string>> tags = {
        {"SV", variant == "older" ? kOlderServerVersion : kNewerServerVersion}, {"AL", args[0]}};
    if (variant == "older") tags.emplace_back("KP", kDefaultControlValue);
    std::string newest = kNewestVersion;
    for (size_t i = 1; i < args.size(); ++i) {
        // The first = separates tag and value, so a value may contain more of them. An empty tag
        // is refused.
        const size_t eq = args[i].find('=');
        if (eq == std::string::npos || eq == 0) Fail("\"" + args[i] + "\" is not TAG=value");
        const std::string key = args[i].substr(0, eq);
        const std::string value = args[i].substr(eq + 1);
        // Not a tag: it replaces the version line that goes out ahead of the tags.
        if (key == "newest") {
            newest = value;
            continue;
        }
        // A tag already present is changed in place, so it keeps its position and does not go out
        // twice.
        auto it = std::find_if(tags.begin(), tags.end(), [&](const auto& t) { return t.first == key; });
        if (it != tags.end()) {
            it->second = value;
        } else {
            tags.emplace_back(key, value);
        }
    }
    WriteAll(newest + "\r\n" + TagLine(tags) + "\r\n");
}

void FakeVoiceServer::CmdSendMarker(const std::vector<std::string>& args) {
    if (args.empty()) Fail("missing marker");
    const MarkerName* m = nullptr;
    for (const auto& k : kMarkers)
        if (args[0] == k.name) m = &k;
    if (!m) {
        // A word that is no known name is tried as a number from 0 to 255, which also allows
        // markers outside the table.
        long long v = 0;
        if (!ParseInt(args[0], 0, 255, v)) Fail("unknown marker \"" + args[0] + "\"");
        // A marker by number: its byte, then the other arguments as raw bytes.
        WriteAll(std::string(1, static_cast<char>(v)) + Concat(args, 1));
        return;
    }
    std::string out(1, static_cast<char>(m->byte));
    switch (m->shape) {
        case Shape::None:
            break;
        case Shape::Index: {
            long long v = 0;
            if (args.size() < 2 || !ParseInt(args[1], 0, 65535, v)) Fail("the index is a number from 0 to 65535");
            out += Big16(static_cast<uint16_t>(v));
            break;
        }
        case Shape::PrefixedLines:
            // The two bytes the client skips are sent as zero.
            out += Big16(0);
            out += CountedLines(args, 1);
            break;
        case Shape::Lines:
            out += CountedLines(args, 1);
            break;
        case Shape::Count: {
            long long v = 0;
            if (args.size() < 2 || !ParseInt(args[1], 0, INT_MAX, v)) Fail("the count is a number");
            out += std::to_string(v) + "\r\n";
            break;
        }
        case Shape::OneLine:
            if (args.size() != 2) Fail("one line expected");
            out += args[1] + "\r\n";
            break;
        case Shape::Message:
            // message <sender> <flag> [text lines...]: the flag line comes last on the wire.
            if (args.size() < 3) Fail("message needs a sender and a flag");
            // The count covers the sender, the texts and the flag. With two texts there are five
            // arguments including the marker's name, so it is 4: sender, two texts, flag.
            out += std::to_string(args.size() - 1) + "\r\n" + args[1] + "\r\n";
            for (size_t i = 3; i < args.size(); ++i) out += args[i] + "\r\n";
            out += args[2] + "\r\n";
            break;
    }
    WriteAll(out);
}

void FakeVoiceServer::CmdSendLongMessage(const std::string& sender, const std::string& flag, int lines, int bytes) {
    // Written a megabyte at a time: the message may be far larger than
    // what the server should hold.
    std::string out = "\x04" + std::to_string(lines + 2) + "\r\n" + sender + "\r\n";
    for (int i = 0; i < lines; ++i) {
        std::string line = "line " + std::to_string(i + 1) + " ";
        line.resize(std::max<size_t>(line.size(), static_cast<size_t>(bytes)), 'x');
        out += line + "\r\n";
        if (out.size() >= (1u << 20)) {
            WriteAll(out);
            out.clear();
        }
    }
    WriteAll(out + flag + "\r\n");
}

void FakeVoiceServer::CmdSendVoice(const std::vector<std::string>& args) {
    long long index = 0;
    if (args.size() < 2 || !ParseInt(args[0], 0, 65535, index))
        Fail("send-voice <wire-index> <source> [5|1] [paced|burst] [messages=<per-second>]");
    std::vector<int16_t> pcm;
    const std::string& src = args[1];
    std::vector<std::string> parts;
    // Splits the source at its colons, tone:440:1000 into three parts. After "file" it stops, so a
    // path may contain colons itself.
    for (size_t at = 0;;) {
        const size_t colon = src.find(':', at);
        parts.push_back(src.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos || parts[0] == "file") break;
        at = colon + 1;
    }
    if (parts[0] == "file" && src.size() > 5) {
        try {
            pcm = ReadPcmFile(src.substr(5));
        } catch (const std::exception& e) {
            Fail(e.what());
        }
    } else {
        long long hz = 0, ms = 0, amp = 8000;
        // The highest pitch allowed is 3999 Hz, just below half the sample rate; above that a tone
        // would come out as a different one.
        if (parts[0] == "tone" && (parts.size() == 3 || parts.size() == 4) && ParseInt(parts[1], 1, 3999, hz) &&
            ParseInt(parts[2], 1, 3600000, ms) && (parts.size() == 3 || ParseInt(parts[3], 0, 32767, amp))) {
            pcm = TonePcm(static_cast<int>(hz), static_cast<int>(ms), static_cast<int>(amp));
        } else if (parts[0] == "silence" && parts.size() == 2 && ParseInt(parts[1], 1, 3600000, ms)) {
            pcm.assign(static_cast<size_t>(ms) * 8, 0);
        } else {
            Fail("the source is tone:<hz>:<ms>[:<amplitude>], silence:<ms> or file:<path>");
        }
    }
    long long per = 5, messageRate = 0;
    bool paced = true;
    // The options may come in any order, and a repeated one replaces the earlier.
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "paced" || args[i] == "burst") {
            paced = args[i] == "paced";
        } else if (args[i].rfind("messages=", 0) == 0) {
            if (!ParseInt(args[i].substr(9), 1, 1000, messageRate)) Fail("messages=<per-second>, 1 to 1000");
        } else if (!ParseInt(args[i], 1, 5, per) || (per != 1 && per != 5)) {
            Fail("blocks per packet are 5 or 1");
        }
    }
    std::vector<std::string> blocks = EncodeGsmBlocks(pcm);
    // The last packet is filled up with silent blocks, because each packet needs the full number:
    // 7 blocks at five a packet get 3 more and make two packets.
    const std::string silence(reinterpret_cast<const char*>(GSM_SILENCE_BLOCK), GSM_BLOCK_BYTES);
    while (blocks.size() % static_cast<size_t>(per) != 0) blocks.push_back(silence);
    std::vector<std::string> packets;
    for (size_t b = 0; b < blocks.size(); b += static_cast<size_t>(per))
        packets.push_back(VoicePacket(static_cast<uint16_t>(index),
                                      std::vector<std::string>(blocks.begin() + static_cast<ptrdiff_t>(b),
                                                               blocks.begin() + static_cast<ptrdiff_t>(b + per))));
    if (!paced) {
        // The burst goes out as one write and so makes one entry in the record of sent bytes.
        std::string all;
        for (const auto& p : packets) all += p;
        WriteAll(all);
    } else {
        // Each packet goes out when its audio is due, on an ideal schedule
        // from the first one, so lateness never accumulates.
        // Public text messages from client 101, "m<n>", go out between the
        // packets on a schedule of their own while the voice lasts.
        const auto start = Clock::now();
        long long messages = 0;
        auto messageDue = [&] {
            // Message number m is due m / rate seconds after the start: at 4 a second, at 0, 250
            // and 500 ms.
            return start + std::chrono::microseconds(messages * 1000000 / std::max(messageRate, 1LL));
        };
        for (size_t k = 0; k < packets.size(); ++k) {
            // Packet k is due after the playing time of those before it: with five blocks each,
            // the third (k = 2) goes at 2 * 5 * 40 = 400 ms.
            const auto due = start + std::chrono::milliseconds(static_cast<int64_t>(k) * per * kBlockMs);
            for (;;) {
                const auto next = messageRate > 0 ? std::min(due, messageDue()) : due;
                while (Clock::now() < next) PumpOnce(next, false, false);
                // Leaves the loop when the packet is the next thing due. When a message is due at
                // the same instant, the message goes first.
                if (next == due && (messageRate == 0 || due < messageDue())) break;
                const std::string n = std::to_string(messages++);
                // The literal is split after \x04 because a hex escape takes in every hex digit
                // that follows: \x043 would be the one byte 0x43. The 3 counts the sender, text
                // and flag lines.
                WriteAll("\x04" "3\r\n101\r\nm" + n + "\r\nA\r\n");
            }
            WriteAll(packets[k]);
        }
        if (messageRate > 0) Event("messages-sent " + std::to_string(messages));
    }
    Event("voice-sent " + std::to_string(index) + " packets=" + std::to_string(packets.size()) +
          " blocks=" + std::to_string(blocks.size()));
}

void FakeVoiceServer::CmdFloodVoice(uint16_t index, int ms) {
    // One second of a tone in five-block packets, sent over and over as fast
    // as the client takes it. The writes are not kept in the record of sent
    // bytes, so a long flood costs the server no memory.
    std::string second;
    const std::vector<std::string> blocks = EncodeGsmBlocks(TonePcm(440, 1000));
    // Takes whole groups of five; blocks left over at the end are not sent, so the buffer holds
    // complete packets and can be repeated without a break.
    for (size_t b = 0; b + 5 <= blocks.size(); b += 5)
        second += VoicePacket(index, std::vector<std::string>(blocks.begin() + static_cast<ptrdiff_t>(b),
                                                               blocks.begin() + static_cast<ptrdiff_t>(b + 5)));
    const size_t packetBytes = 3 + 5 * GSM_BLOCK_BYTES;
    const auto end = Deadline(ms);
    size_t off = 0;
    uint64_t bytes = 0;
    while (Clock::now() < end) {
        if (!ConnectionOpen()) Fail("no client connection to write to");
        const ssize_t n = ::send(connFd_, second.data() + off, second.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            // A write may stop anywhere, even inside a packet. The next one goes on from there and
            // starts over at the end of the buffer.
            off = (off + static_cast<size_t>(n)) % second.size();
            bytes += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Reads the client while waiting for room, so a client that is writing does not block
            // the flood. It returns by the end time at the latest.
            PumpOnce(end, false, true);
            continue;
        }
        Fail(std::string("write to the client failed: ") + std::strerror(errno));
    }
    // The packet begun last goes out whole, so the stream stays in step.
    const size_t rest = (packetBytes - off % packetBytes) % packetBytes;
    if (rest > 0) WriteAll(second.substr(off, rest));
    Event("flood-sent " + std::to_string(index) + " packets=" + std::to_string((bytes + rest) / packetBytes));
}

// Runs check on the latest connection, or on null when there has been none, after each pass until
// it returns true. check runs with mutex_ held, so it must not call Event or a getter that locks;
// it may throw, which releases the lock.
void FakeVoiceServer::WaitUntil(int ms, const std::function<bool(const Connection*)>& check,
                                const std::function<std::string()>& timeoutWhy) {
    const auto deadline = Deadline(ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (check(connections_.empty() ? nullptr : &connections_.back())) return;
        }
        if (Clock::now() >= deadline) {
            // Without a text for the timeout, running out of time is the normal end, as in sleep
            // and expect-quiet.
            if (timeoutWhy) Fail(timeoutWhy());
            return;
        }
        PumpOnce(deadline, false, false);
    }
}

void FakeVoiceServer::CmdExpect(const std::string& pattern) {
    WaitUntil(
        waitMs_,
        [&](const Connection* c) {
            if (!c) return false;
            // Searches the raw bytes, so the pattern may begin or end inside an item. Bytes before
            // the match are skipped, since the cursor moves to just past it.
            const size_t at = cursor_ <= c->bytes.size() ? c->bytes.find(pattern, cursor_) : std::string::npos;
            if (at != std::string::npos) {
                cursor_ = at + pattern.size();
                return true;
            }
            // Looked at after the search, so a pattern that came before the close is still found.
            if (c->clientClosed || c->serverClosed)
                Fail("the connection closed before \"" + EscapeBytes(pattern) + "\" came");
            return false;
        },
        [&] { return "\"" + EscapeBytes(pattern) + "\" did not come within " + std::to_string(waitMs_) + " ms"; });
}

void FakeVoiceServer::CmdExpectLine(const std::vector<std::string>& args) {
    // Without an argument any line will do; with an empty one the line itself has to be empty.
    const bool exact = !args.empty();
    const std::string want = Concat(args, 0) + "\r\n";
    WaitUntil(
        waitMs_,
        [&](const Connection* c) {
            if (!c) return false;
            for (const auto& it : c->items) {
                if (it.offset < cursor_ || it.kind != ClientItem::Line) continue;
                // Set before the comparison, so a line that differs is used up as well. Voice and
                // fillers ahead of the line are passed over.
                cursor_ = it.offset + it.bytes.size();
                if (exact && it.bytes != want)
                    Fail("the line was \"" + EscapeBytes(it.bytes) + "\", not \"" + EscapeBytes(want) + "\"");
                return true;
            }
            if (c->clientClosed || c->serverClosed) Fail("the connection closed before a line came");
            return false;
        },
        [&] { return "no line within " + std::to_string(waitMs_) + " ms"; });
}

void FakeVoiceServer::CmdExpectVoice(const std::vector<std::string>& args) {
    long long n = 1;
    if (!args.empty() && !ParseInt(args[0], 1, 1000000, n)) Fail("expect-voice [count] [TX1|TX8]");
    const std::string header = args.size() > 1 ? args[1] : std::string();
    if (!header.empty() && header != "TX1" && header != "TX8") Fail("the packet kind is TX1 or TX8");
    long long seen = 0;
    WaitUntil(
        waitMs_,
        [&](const Connection* c) {
            if (!c) return false;
            // Each check counts afresh from the cursor; without the reset, packets seen in earlier
            // passes would be counted again. The variable lives outside so that the timeout text
            // can name the last count.
            seen = 0;
            for (const auto& it : c->items) {
                if (it.offset < cursor_ || it.kind != ClientItem::Voice) continue;
                // With a kind given, a packet of the other kind fails the command at once instead
                // of being skipped.
                if (!header.empty() && it.bytes.compare(0, 3, header) != 0)
                    Fail("a " + it.bytes.substr(0, 3) + " packet came where " + header + " was expected");
                if (++seen == n) {
                    // The cursor moves when the last wanted packet is there, so too few packets
                    // leave it in place.
                    cursor_ = it.offset + it.bytes.size();
                    return true;
                }
            }
            if (c->clientClosed || c->serverClosed)
                Fail("the connection closed after " + std::to_string(seen) + " voice packets");
            return false;
        },
        [&] {
            return std::to_string(seen) + " of " + std::to_string(n) + " voice packets within " +
                   std::to_string(waitMs_) + " ms";
        });
}

void FakeVoiceServer::CmdExpectClose() {
    WaitUntil(
        waitMs_,
        [&](const Connection* c) {
            // Needs a connection that the server has not closed itself. If the client had already
            // closed before the command, it succeeds at once.
            if (!c || connFd_ < 0) Fail("no open connection");
            return c->clientClosed;
        },
        [&] { return "the client did not close within " + std::to_string(waitMs_) + " ms"; });
}

void FakeVoiceServer::CmdExpectQuiet(int ms) {
    // Counted from the expect position rather than from the start of the
    // wait, so the verdict does not depend on when the bytes happened to be read.
    WaitUntil(ms, [&](const Connection* c) {
        // Any byte past the cursor fails, including one that arrived before this command. Without
        // a connection the quiet holds.
        if (c && c->bytes.size() > cursor_)
            Fail("the client sent \"" + EscapeBytes(c->bytes.substr(cursor_, 80)) + "\"");
        return false;
    });
}

void FakeVoiceServer::CmdSleep(int ms) {
    // Waits by polling and not by sleeping, so the client's bytes are still read and stamped with
    // their time, and a stop ends the wait.
    WaitUntil(ms, [](const Connection*) { return false; });
}

}  // namespace nuv::test
