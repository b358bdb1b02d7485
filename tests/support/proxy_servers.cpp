/*
 * Provides what proxy client tests talk to: an echo server as the target, real proxy programs run
 * as child processes, and a scripted proxy for exact byte sequences and delays. The two in-process
 * servers each run one thread that polls a stop pipe beside its sockets. Their destructors write
 * to that pipe, join the thread and only then close the descriptors. A real proxy gets a temporary
 * directory and a free loopback port, and is handed out only once that port accepts.
 */
#include "tests/support/proxy_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

// Passed to posix_spawn, so that a proxy inherits the environment of the test.
extern char** environ;

namespace nuv::test {

namespace {

// Repeats send until all bytes are out, as one call may take only part of them. A peer that has
// gone ends the loop quietly: MSG_NOSIGNAL prevents SIGPIPE, and the caller learns of it at its
// next read.
void WriteAllFd(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

void MakeStopPipe(int (&p)[2]) {
    if (::pipe2(p, O_CLOEXEC) != 0) p[0] = p[1] = -1;
}

// The byte is never taken out of the pipe, so one write is enough for every later poll to see the
// stop.
void SignalStop(int (&p)[2]) {
    if (p[1] >= 0) {
        char c = 'x';
        (void)!::write(p[1], &c, 1);
    }
}

void ClosePipe(int (&p)[2]) {
    for (int& fd : p) {
        if (fd >= 0) ::close(fd);
        // Setting -1 makes a second call do nothing.
        fd = -1;
    }
}

}  // namespace

// Returns the first executable match, or an empty string. The fixed directories are searched as
// well, because a user's PATH often lacks the sbin ones where daemons are installed.
std::string FindProgram(const std::string& name) {
    std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin", "/usr/local/bin", "/usr/local/sbin", "/sbin", "/bin"};
    if (const char* path = std::getenv("PATH")) {
        std::string p(path);
        size_t start = 0;
        while (start <= p.size()) {
            size_t colon = p.find(':', start);
            if (colon == std::string::npos) colon = p.size();
            // Each entry goes to the front, so all of PATH comes before the fixed directories:
            // /a:/b is searched as /b, /a and then the fixed list. Empty entries are skipped.
            if (colon > start) dirs.insert(dirs.begin(), p.substr(start, colon - start));
            start = colon + 1;
        }
    }
    for (const auto& d : dirs) {
        std::string f = d + "/" + name;
        if (::access(f.c_str(), X_OK) == 0) return f;
    }
    return {};
}

// ---- TargetServer ------------------------------------------------------------

TargetServer::TargetServer() {
    listenFd_ = ListenLoopback(port_);
    MakeStopPipe(stopPipe_);
    thread_ = std::thread([this] { Run(); });
}

TargetServer::~TargetServer() {
    SignalStop(stopPipe_);
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    ClosePipe(stopPipe_);
}

// Serves all clients from one thread. The map holds, for each client descriptor, the bytes that do
// not yet form a whole line.
void TargetServer::Run() {
    std::map<int, std::string> clients;
    for (;;) {
        std::vector<pollfd> fds = {{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        // The poll list is rebuilt on every pass, so clients that came or went in the last pass
        // are taken into account.
        for (auto& c : clients) fds.push_back({c.first, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        // Accepting comes before the reads below, which may close clients. A new connection can
        // therefore not receive a descriptor number that this pass still has in its list.
        if (fds[1].revents & POLLIN) {
            int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                ++accepted_;
                WriteAllFd(c, Greeting);
                // Indexing alone creates the empty buffer, and with it the entry that gets the
                // client polled from the next pass on.
                clients[c];
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(fd);
                clients.erase(fd);
                continue;
            }
            std::string& pending = clients[fd];
            pending.append(buf, static_cast<size_t>(n));
            size_t lf;
            // One read may bring several lines or part of one. From "ab\r\ncd" the client gets
            // "ECHO ab" and a CR LF, and "cd" waits for its LF.
            while ((lf = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, lf);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                pending.erase(0, lf + 1);
                WriteAllFd(fd, "ECHO " + line + "\r\n");
            }
        }
    }
    for (auto& c : clients) ::close(c.first);
}

// ---- ProxyProcess ------------------------------------------------------------

namespace {

const char* ProgramOf(ProxyKind kind) {
    switch (kind) {
        case ProxyKind::Dante: return "danted";
        case ProxyKind::Microsocks:
        case ProxyKind::MicrosocksAuth: return "microsocks";
        case ProxyKind::Tinyproxy:
        case ProxyKind::TinyproxyAuth: return "tinyproxy";
        case ProxyKind::NcatHttp: return "ncat";
    }
    return "";
}

// The stream is closed on return, so the text is on disk before the proxy is started and reads it.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
}

}  // namespace

// Returns a running proxy that accepts connections, or null with the reason in why. A missing
// program, a failed mkdtemp or a failed spawn ends the attempts at once. Only a proxy that does
// not accept in time is tried again, up to three times, each with a new port and directory.
std::unique_ptr<ProxyProcess> ProxyProcess::Start(ProxyKind kind, std::string& why) {
    std::string prog = FindProgram(ProgramOf(kind));
    if (prog.empty()) {
        why = std::string(ProgramOf(kind)) + " is not installed";
        return nullptr;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::unique_ptr<ProxyProcess> p(new ProxyProcess);
        char tmpl[] = "/tmp/tressel-proxy-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            why = "mkdtemp failed";
            return nullptr;
        }
        // Stored at once, so that the destructor removes the directory on every later way out.
        // mkdtemp creates it for its owner alone, and the wider mode set next lets a proxy that
        // has changed its user enter it.
        p->dir_ = tmpl;
        ::chmod(tmpl, 0755);
        p->port_ = FreeLoopbackPort();
        std::string port = std::to_string(p->port_);
        std::vector<std::string> args = {prog};
        switch (kind) {
            case ProxyKind::Dante: {
                std::string conf = p->dir_ + "/danted.conf";
                std::string text =
                    "logoutput: stderr\n"
                    "internal: 127.0.0.1 port = " + port + "\n"
                    "external: 127.0.0.1\n"
                    "clientmethod: none\n"
                    "socksmethod: none\n";
                // Only root can switch to another user, so these lines are left out for other
                // accounts.
                if (::geteuid() == 0) text += "user.privileged: root\nuser.unprivileged: nobody\n";
                text +=
                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                    "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect bind }\n"
                    // The peer that connects to a bound port, toward our client.
                    "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: bindreply }\n";
                WriteFile(conf, text);
                // The pid file is kept in the temporary directory too, where the destructor
                // deletes it by name.
                args.insert(args.end(), {"-f", conf, "-p", p->dir_ + "/danted.pid"});
                break;
            }
            case ProxyKind::Microsocks:
                args.insert(args.end(), {"-i", "127.0.0.1", "-p", port});
                break;
            case ProxyKind::MicrosocksAuth:
                args.insert(args.end(), {"-i", "127.0.0.1", "-p", port, "-u", ProxyUser, "-P", ProxyPassword});
                break;
            case ProxyKind::Tinyproxy:
            case ProxyKind::TinyproxyAuth: {
                std::string conf = p->dir_ + "/tinyproxy.conf";
                std::string text = "Port " + port +
                                   "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                   "MaxClients 20\nLogLevel Info\n";
                // The one difference between the two tinyproxy kinds: this line makes the proxy
                // ask for the user and password.
                if (kind == ProxyKind::TinyproxyAuth)
                    text += std::string("BasicAuth ") + ProxyUser + " " + ProxyPassword + "\n";
                WriteFile(conf, text);
                // With -d tinyproxy stays in the foreground, so pid_ is the proxy itself and not a
                // parent that has already exited.
                args.insert(args.end(), {"-d", "-c", conf});
                break;
            }
            case ProxyKind::NcatHttp:
                // The connection made by WaitPortAccepts is already the first client. Without -k
                // ncat would stop listening after it.
                args.insert(args.end(), {"-l", "127.0.0.1", port, "--proxy-type", "http", "-k"});
                break;
        }
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which must not change between here and the
        // spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string log = p->dir_ + "/proxy.log";
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The actions run in order, so descriptor 1 already leads to the log when 2 is made a copy
        // of it.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&p->pid_, prog.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            // After a failed spawn the pid has no defined value, and the destructor would signal
            // whatever it holds if it were positive.
            p->pid_ = -1;
            why = "cannot start " + prog;
            return nullptr;
        }
        // Waits up to 10 seconds. If the port stays closed, p goes out of scope at the end of the
        // pass, which ends this proxy and removes its directory before the next attempt.
        if (WaitPortAccepts(p->port_, 10000)) return p;
        why = prog + " did not accept on its port";
    }
    return nullptr;
}

ProxyProcess::~ProxyProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Allows about 2 seconds (100 times 20 ms) for a normal exit after SIGTERM. Past that,
        // SIGKILL makes the blocking waitpid return soon.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(20 * 1000);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (!dir_.empty()) {
        std::string cmd = dir_;
        // rmdir removes only an empty directory, so each file that Start or a proxy creates there
        // has to be in this list. Names that this kind of proxy did not use just fail to unlink.
        for (const char* f : {"/danted.conf", "/danted.pid", "/tinyproxy.conf", "/proxy.log"})
            ::unlink((dir_ + f).c_str());
        ::rmdir(dir_.c_str());
    }
}

// ---- FakeProxy ---------------------------------------------------------------

FakeProxy::FakeProxy(std::vector<FakeStep> script) : script_(std::move(script)) {
    listenFd_ = ListenLoopback(port_);
    MakeStopPipe(stopPipe_);
    thread_ = std::thread([this] { Run(); });
}

FakeProxy::~FakeProxy() {
    SignalStop(stopPipe_);
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    ClosePipe(stopPipe_);
}

// Holds the bytes of all connections so far, one after another, copied under the lock because the
// thread may be adding to them.
std::string FakeProxy::Received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

// A sleep that the destructor can cut short: true after the full time, false as soon as the stop
// pipe has a byte.
bool FakeProxy::SleepMs(int ms) {
    pollfd p{stopPipe_[0], POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
}

// Waits for the next bytes, adds them to into and also to received_. False means that the proxy is
// stopping or the client has gone, and the caller cannot tell which.
bool FakeProxy::ReadSome(int fd, std::string& into) {
    pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents) return false;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        into.append(buf, static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(mu_);
        received_.append(buf, static_cast<size_t>(n));
        return true;
    }
}

// Plays the steps in order on one connection. Bytes read beyond what a step needs stay in pending
// for the next one. The result is true when the script ran to its end or reached Close, and false
// when a stop or a lost client cut it short.
bool FakeProxy::RunScript(int fd) {
    std::string pending;
    for (const FakeStep& s : script_) {
        switch (s.kind) {
            case FakeStep::ReadBytes:
                while (static_cast<int>(pending.size()) < s.Count)
                    if (!ReadSome(fd, pending)) return false;
                // Only Count bytes are used up: if 5 arrive for a step that wants 3, the other 2
                // are there for the step after it.
                pending.erase(0, static_cast<size_t>(s.Count));
                break;
            case FakeStep::ReadHeaders: {
                size_t end;
                while ((end = pending.find("\r\n\r\n")) == std::string::npos)
                    if (!ReadSome(fd, pending)) return false;
                // The four bytes of the blank line go with the headers, and any body that came
                // along stays in pending.
                pending.erase(0, end + 4);
                break;
            }
            case FakeStep::Write:
                WriteAllFd(fd, s.Data);
                break;
            case FakeStep::Drip:
                for (char c : s.Data) {
                    WriteAllFd(fd, std::string(1, c));
                    // The pause follows every byte, the last one included, so 4 bytes with a delay
                    // of 50 ms take about 200 ms.
                    if (!SleepMs(s.DelayMs)) return false;
                }
                break;
            case FakeStep::Sleep:
                if (!SleepMs(s.DelayMs)) return false;
                break;
            // Only the local copy is dropped, as ReadSome still adds these bytes to received_. The
            // loop ends only when ReadSome fails, so this step always returns false.
            case FakeStep::Hold: {
                // Reads and forgets until the client goes or the proxy stops.
                std::string sink;
                while (ReadSome(fd, sink)) sink.clear();
                return false;
            }
            case FakeStep::Close:
                return true;
            case FakeStep::Echo:
                // Answers lines already in pending before it reads again, since a client may send
                // its first line together with the proxy request. Steps after Echo are not
                // reached.
                for (;;) {
                    size_t lf;
                    while ((lf = pending.find('\n')) != std::string::npos) {
                        std::string line = pending.substr(0, lf);
                        if (!line.empty() && line.back() == '\r') line.pop_back();
                        pending.erase(0, lf + 1);
                        WriteAllFd(fd, "ECHO " + line + "\r\n");
                    }
                    if (!ReadSome(fd, pending)) return false;
                }
        }
    }
    return true;
}

// Serves one client at a time and plays the script from its first step for each. Clients that
// connect meanwhile wait in the listen queue.
void FakeProxy::Run() {
    for (;;) {
        pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents) return;
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Nagle's algorithm could join small writes while earlier data is unacknowledged, so it is
        // turned off to let the single bytes of Drip go out on their own.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++accepted_;
        // False while a script runs and true once its connection is closed, so it speaks for the
        // latest connection only.
        done_ = false;
        bool stopped = !RunScript(c);
        ::close(c);
        done_ = true;
        char probe;
        // A script cut short may mean a stop or just a lost client. Reading zero bytes takes
        // nothing from the pipe, so the stop byte is still there for the poll, which returns at
        // once. With no byte waiting, the loop goes on to the next client.
        if (stopped && ::read(stopPipe_[0], &probe, 0) == 0) {
            pollfd p{stopPipe_[0], POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) return;
        }
    }
}

}  // namespace nuv::test
