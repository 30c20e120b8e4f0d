// velk-bench-raw: the ceilings and the small helpers of bench/run.sh, with
// no part of the library in it. Sub-commands:
//   freeport                      a free TCP port on 127.0.0.1
//   mkdata DIR                    the data sets (1 GiB file, trees, listing folder, 64 MiB files)
//   copy sendfile|readsend STREAMS SRC DST [PROXY-PORT]
//                                 file-to-file copy over loopback TCP; prints MB/s;
//                                 one stream may go through an HTTP CONNECT proxy
//   pingpong COUNT                255-byte round trips on one loopback connection; prints us
//   mkdirs COUNT DIR              COUNT local mkdir calls in DIR (made here: it must not exist); us per call
//   stats COUNT PATH              COUNT local stat calls of PATH; us per call
//   ftp-login PORT                connect and anonymous login to an FTP server; prints ms
//   ftp-rtt PORT COUNT DIR        COUNT MKD commands on one FTP session; prints us per command
//   ftp-size PORT COUNT FILE      COUNT SIZE commands of FILE on one FTP session; us per command
//   ftp-list PORT DIR             one LIST of DIR on an open FTP session; prints ms
//   time OUT -- COMMAND...        runs COMMAND; appends "seconds max-rss-KiB" to OUT
//   median V...                   the median of the values
//   report RESULTS OUT            the markdown table of a results file
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <linux/magic.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Report.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Prints the text for the current errno, so call it straight after the failing call, before
// anything else can overwrite that value. It ends the whole process, also when called from a
// worker thread.
[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "velk-bench-raw: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// The port is given in host byte order and converted here. Port 0 asks the kernel to choose a free
// one when the address is bound.
sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binds to port 0 and hands the kernel's choice back through the reference. The caller owns the
// returned descriptor. Because the socket already listens, a client can connect before accept4 is
// called; the connection waits in the backlog.
int Listen(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Die("socket");
    sockaddr_in address = Loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("bind");
    if (::listen(fd, 64) != 0) Die("listen");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

int Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Die("socket");
    sockaddr_in address = Loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("connect");
    // Without TCP_NODELAY small writes could be held back until earlier data is acknowledged,
    // which would distort the round-trip figures. The accepting side has to set it for itself.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// send may take fewer bytes than offered, so the loop moves on by what was accepted. MSG_NOSIGNAL
// turns a closed peer into an error that Die can report; otherwise SIGPIPE would kill the process
// silently.
void SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Die("send");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Returns false both when the peer closes and on an error, even if part of the block has arrived.
// The echo thread of PingPong uses that as its signal to stop.
bool RecvAll(int fd, char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The socket is closed before the number is printed, so the caller can bind the port itself.
// Nothing reserves it from then on.
int FreePort() {
    uint16_t port = 0;
    const int fd = Listen(port);
    ::close(fd);
    std::printf("%u\n", port);
    return 0;
}

// Incompressible bytes, fast: xorshift64*.
void FillRandom(std::vector<char>& buffer, uint64_t& state) {
    auto* words = reinterpret_cast<uint64_t*>(buffer.data());
    // Fills whole 8-byte words; a tail shorter than that would stay unchanged. The 1 MiB buffer
    // used here divides evenly. The state lives with the caller, so the next call continues the
    // sequence instead of repeating it.
    for (size_t i = 0; i < buffer.size() / 8; ++i) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        words[i] = state * 0x2545F4914F6CDD1Dull;
    }
}

void WriteRandomFile(const fs::path& path, uint64_t size, uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(1 << 20);
    // Xorshift never leaves zero, so setting the low bit guarantees a usable start. The same seed
    // gives the same bytes on each run, which keeps the data sets reproducible.
    uint64_t state = seed | 1;
    while (size > 0) {
        FillRandom(buffer, state);
        // The full buffer is generated even for a small file, and the last write takes just what
        // is left: an 8192-byte file uses the first 8192 bytes of it.
        const auto take = static_cast<std::streamsize>(std::min<uint64_t>(size, buffer.size()));
        out.write(buffer.data(), take);
        size -= static_cast<uint64_t>(take);
    }
    if (!out) Die("write " + path.string());
}

// prefix, number, suffix (GCC 12 warns falsely about "text" + std::string).
std::string Numbered(const char* prefix, int number, const char* suffix = "") {
    std::string name(prefix);
    name += std::to_string(number);
    name += suffix;
    return name;
}

// big.bin (1 GiB); tree/ (5,000 files of 8 KiB in 50 folders); flat/
// (5,000 files, for the listing); c64/f0..f31.bin (64 MiB each, links of
// one file: the page cache holds it once); for the long-link rows, mid.bin
// (256 MiB) and tree2k/ (2,000 files of 8 KiB in 20 folders).
int MakeData(const fs::path& dir) {
    fs::create_directories(dir);
    if (!fs::exists(dir / "big.bin") || fs::file_size(dir / "big.bin") != (1ull << 30))
        WriteRandomFile(dir / "big.bin", 1ull << 30, 1);
    if (!fs::exists(dir / "tree")) {
        for (int d = 0; d < 50; ++d) {
            const fs::path folder = dir / "tree" / Numbered("d", d);
            fs::create_directories(folder);
            for (int f = 0; f < 100; ++f)
                WriteRandomFile(folder / Numbered("f", f, ".bin"), 8192,
                                static_cast<uint64_t>(d * 100 + f + 7));
        }
    }
    if (!fs::exists(dir / "mid.bin") || fs::file_size(dir / "mid.bin") != (256ull << 20))
        WriteRandomFile(dir / "mid.bin", 256ull << 20, 5);
    if (!fs::exists(dir / "tree2k")) {
        for (int d = 0; d < 20; ++d) {
            const fs::path folder = dir / "tree2k" / Numbered("d", d);
            fs::create_directories(folder);
            for (int f = 0; f < 100; ++f)
                WriteRandomFile(folder / Numbered("f", f, ".bin"), 8192,
                                static_cast<uint64_t>(d * 100 + f + 70001));
        }
    }
    if (!fs::exists(dir / "flat")) {
        fs::create_directories(dir / "flat");
        for (int f = 0; f < 5000; ++f)
            WriteRandomFile(dir / "flat" / Numbered("entry", f, ".txt"), 1024,
                            static_cast<uint64_t>(f + 99));
    }
    if (!fs::exists(dir / "c64")) {
        fs::create_directories(dir / "c64");
        WriteRandomFile(dir / "c64" / "f0.bin", 64ull << 20, 3);
        for (int i = 1; i < 32; ++i)
            fs::create_hard_link(dir / "c64" / "f0.bin", dir / "c64" / Numbered("f", i, ".bin"));
    }
    return 0;
}

// The protocol's block.
constexpr size_t kBlockBytes = 716800;

// One stream of the ceiling: sendfile() out of the page cache, splice()
// into the target; or read+send / recv+write of 716,800-byte blocks, the
// way a plain program moves the protocol's blocks. sendfile too goes a
// block a call: one call for the whole file moved about a seventh less.
void SendSide(bool zeroCopy, int sock, const std::string& src) {
    const int file = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) Die("open " + src);
    struct stat status {};
    ::fstat(file, &status);
    off_t left = status.st_size;
    if (zeroCopy) {
        off_t offset = 0;
        while (left > 0) {
            const ssize_t n = ::sendfile(sock, file, &offset, std::min(static_cast<size_t>(left), kBlockBytes));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) Die("sendfile");
            left -= n;
        }
    } else {
        std::vector<char> block(kBlockBytes);
        while (left > 0) {
            const ssize_t n = ::read(file, block.data(), block.size());
            if (n <= 0) Die("read");
            SendAll(sock, block.data(), static_cast<size_t>(n));
            left -= n;
        }
    }
    ::close(file);
    ::shutdown(sock, SHUT_WR);
}

// Disk blocks ahead of the data, as velk's receiver allocates them: 8 MiB
// at a time, for files of 32 MiB and more, never in memory (tmpfs), so
// that the ceiling pays no more for its blocks than velk does.
class BlocksAhead {
public:
    BlocksAhead(int file, off_t size) : file_(file), size_(size) {
        struct statfs where {};
        usable_ = size >= 4 * kStep && !(::fstatfs(file, &where) == 0 && where.f_type == TMPFS_MAGIC);
    }
    void Before(off_t at, size_t count) {
        const off_t need = std::min(size_, at + static_cast<off_t>(count));
        if (!usable_ || need <= end_) return;
        const off_t upTo = std::min(size_, std::max(need, end_ + kStep));
        if (::fallocate(file_, FALLOC_FL_KEEP_SIZE, end_, upTo - end_) == 0) end_ = upTo;
        else usable_ = false;
    }

private:
    static constexpr off_t kStep = 8 * 1024 * 1024;
    int file_;
    off_t size_, end_ = 0;
    bool usable_;
};

void ReceiveSide(bool zeroCopy, int sock, const std::string& dst, off_t size) {
    const int file = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) Die("open " + dst);
    if (zeroCopy) {
        BlocksAhead blocks(file, size);
        off_t written = 0;
        int pipes[2];
        if (::pipe2(pipes, O_CLOEXEC) != 0) Die("pipe");
        ::fcntl(pipes[1], F_SETPIPE_SZ, 1 << 20);
        while (true) {
            const ssize_t n = ::splice(sock, nullptr, pipes[1], nullptr, 1 << 20, SPLICE_F_MOVE);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) Die("splice");
            if (n == 0) break;
            blocks.Before(written, static_cast<size_t>(n));
            written += n;
            ssize_t moved = 0;
            while (moved < n) {
                const ssize_t m = ::splice(pipes[0], nullptr, file, nullptr,
                                           static_cast<size_t>(n - moved), SPLICE_F_MOVE);
                if (m < 0 && errno == EINTR) continue;
                if (m <= 0) Die("splice to file");
                moved += m;
            }
        }
        ::close(pipes[0]);
        ::close(pipes[1]);
    } else {
        std::vector<char> block(kBlockBytes);
        while (true) {
            const ssize_t n = ::recv(sock, block.data(), block.size(), MSG_WAITALL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) Die("recv");
            if (n == 0) break;
            if (::write(file, block.data(), static_cast<size_t>(n)) != n) Die("write");
        }
    }
    ::close(file);
}

// A connection to 127.0.0.1:port through the HTTP CONNECT proxy at
// proxyPort.
int ConnectThrough(uint16_t proxyPort, uint16_t port) {
    const int sock = Connect(proxyPort);
    const std::string request = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n";
    SendAll(sock, request.data(), request.size());
    std::string answer;
    char c;
    while (answer.size() < 4096 && (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0)) {
        if (!RecvAll(sock, &c, 1)) Die("proxy answer");
        answer += c;
    }
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0 && answer.compare(0, 12, "HTTP/1.0 200") != 0) {
        std::fprintf(stderr, "velk-bench-raw: the proxy said %s\n", answer.c_str());
        std::exit(1);
    }
    return sock;
}

// STREAMS > 1: DST is a folder; stream i writes DST/i.
// MODE: sendfile (sendfile + splice), readsend (read+send, recv+write),
// or one side each: sendfile-recv, read-splice. Through a proxy (one
// stream), the time starts once the tunnel stands.
int Copy(const std::string& mode, int streams, const std::string& src, const std::string& dst,
         uint16_t proxyPort = 0) {
    if (proxyPort != 0 && streams != 1) return 2;
    const bool zeroSend = mode == "sendfile" || mode == "sendfile-recv";
    const bool zeroReceive = mode == "sendfile" || mode == "read-splice";
    uint16_t port = 0;
    const int listener = Listen(port);
    struct stat status {};
    if (::stat(src.c_str(), &status) != 0) Die("stat " + src);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i) {
        threads.emplace_back([&, i] {
            const int sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (sock < 0) Die("accept");
            ReceiveSide(zeroReceive, sock, streams == 1 ? dst : dst + "/" + std::to_string(i), status.st_size);
            ::close(sock);
        });
        threads.emplace_back([&] {
            int sock = -1;
            if (proxyPort != 0) {
                sock = ConnectThrough(proxyPort, port);
                start = Clock::now();  // the only stream: no other thread reads it yet
            } else {
                sock = Connect(port);
            }
            SendSide(zeroSend, sock, src);
            char end;
            ::recv(sock, &end, 1, 0);  // the receiver's close
            ::close(sock);
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = Seconds(start);
    ::close(listener);
    std::printf("%.1f\n", static_cast<double>(status.st_size) * streams / seconds / 1e6);
    return 0;
}

int PingPong(int count) {
    uint16_t port = 0;
    const int listener = Listen(port);
    std::thread echo([&] {
        const int sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // Connect sets this option for the client end alone, so the accepted end needs it too, or
        // the echo could be delayed.
        const int on = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char block[255];
        while (RecvAll(sock, block, sizeof block)) SendAll(sock, block, sizeof block);
        ::close(sock);
    });
    const int sock = Connect(port);
    char block[255] = "ping";
    // Ten round trips before the clock starts keep the accept and the start of the echo thread out
    // of the figure.
    for (int i = 0; i < 10; ++i) {
        SendAll(sock, block, sizeof block);
        RecvAll(sock, block, sizeof block);
    }
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        SendAll(sock, block, sizeof block);
        if (!RecvAll(sock, block, sizeof block)) Die("echo");
    }
    const double seconds = Seconds(start);
    ::shutdown(sock, SHUT_WR);
    // The shutdown above makes the echo thread's RecvAll return false. Without it that thread
    // would wait for another block and this join would never return.
    echo.join();
    ::close(sock);
    ::close(listener);
    // Mean time per round trip: 10,000 trips in 0.2 s print 20.0 us.
    std::printf("%.1f\n", seconds / count * 1e6);
    return 0;
}

// The system call alone that a server's mkdir or size query makes: what a
// round trip on an open session costs beyond the ping-pong.
int LocalMkdirs(int count, const std::string& dir) {
    if (::mkdir(dir.c_str(), 0755) != 0) Die("mkdir " + dir);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string path = dir + "/" + Numbered("d", i);
        if (::mkdir(path.c_str(), 0755) != 0) Die("mkdir " + path);
    }
    std::printf("%.1f\n", Seconds(start) / count * 1e6);
    return 0;
}

int LocalStats(int count, const std::string& path) {
    struct stat status {};
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        if (::stat(path.c_str(), &status) != 0) Die("stat " + path);
    std::printf("%.1f\n", Seconds(start) / count * 1e6);
    return 0;
}

// A minimal FTP client: enough for a login, MKD and one passive LIST.
class Ftp {
public:
    // The server speaks first, so its greeting must be read here; otherwise it would be taken for
    // the answer to the first command.
    explicit Ftp(uint16_t port) : fd(Connect(port)) { Expect('2'); }
    ~Ftp() { ::close(fd); }
    void Login() {
        Command("USER anonymous");
        // A 3xx reply asks for a password. A server that accepts the user name at once answers
        // 2xx, and PASS is then left out.
        if (reply[0] == '3') Command("PASS bench@");
        if (reply[0] != '2') Fail("login");
    }
    // Reads exactly one reply per command, which keeps commands and answers in step. It does not
    // judge the code; callers look at reply for that.
    void Command(const std::string& line) {
        const std::string text = line + "\r\n";
        SendAll(fd, text.data(), text.size());
        ReadReply();
    }
    void Expect(char first) {
        ReadReply();
        if (reply[0] != first) Fail("reply");
    }
    // PASV, then LIST: returns the listing's bytes.
    size_t List(const std::string& dir) {
        Command("PASV");
        const auto open = reply.find('(');
        int h1, h2, h3, h4, p1, p2;
        if (open == std::string::npos ||
            std::sscanf(reply.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3, &h4, &p1,
                        &p2) != 6)
            Fail("PASV");
        // The last two numbers are the high and low byte of the port: (127,0,0,1,200,10) means 200
        // * 256 + 10 = 51210. The four address numbers are parsed but not used, since Connect goes
        // to loopback.
        const int data = Connect(static_cast<uint16_t>(p1 * 256 + p2));
        Command("LIST " + dir);
        // LIST is answered twice: a 1xx reply before the data and a 2xx reply after it. The data
        // connection is read to its end in between, and the second reply must be consumed so that
        // the next command does not receive it.
        if (reply[0] != '1') Fail("LIST");
        size_t total = 0;
        char buffer[65536];
        for (ssize_t n; (n = ::recv(data, buffer, sizeof buffer, 0)) > 0;)
            total += static_cast<size_t>(n);
        ::close(data);
        Expect('2');
        return total;
    }
    // The final line of the latest reply, without its line ending; the next command overwrites it.
    std::string reply;

private:
    [[noreturn]] void Fail(const char* what) {
        std::fprintf(stderr, "velk-bench-raw: ftp %s: %s\n", what, reply.c_str());
        std::exit(1);
    }
    std::string ReadLine() {
        while (true) {
            // One recv can deliver several lines or part of one. Bytes beyond the first line
            // ending stay in pending for later calls, so a reply that arrives early is not lost.
            const auto end = pending.find("\r\n");
            if (end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                return line;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) Fail("connection closed");
            pending.append(buffer, static_cast<size_t>(n));
        }
    }
    // Multi-line replies end with "NNN " on a line of their own.
    void ReadReply() {
        std::string line = ReadLine();
        // A dash after the code opens a multi-line reply. For "230-Welcome" the loop skips lines
        // until one starts with "230 ", and that line alone is kept.
        if (line.size() >= 4 && line[3] == '-') {
            const std::string end = line.substr(0, 3) + " ";
            while (line.compare(0, 4, end) != 0) line = ReadLine();
        }
        reply = line;
    }
    int fd;
    std::string pending;
};

int FtpLogin(uint16_t port) {
    const auto start = Clock::now();
    Ftp ftp(port);
    ftp.Login();
    // The clock stops before QUIT, so the figure covers connecting, the greeting and the login.
    const double seconds = Seconds(start);
    ftp.Command("QUIT");
    std::printf("%.3f\n", seconds * 1e3);
    return 0;
}

int FtpRoundTrips(uint16_t port, int count, const std::string& dir) {
    Ftp ftp(port);
    ftp.Login();
    // Creates the parent folder outside the timed part. The reply is not checked, so a folder that
    // already exists is accepted here. The numbered folders below must be new, because a refused
    // MKD ends the run with 1.
    ftp.Command("MKD " + dir);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        ftp.Command("MKD " + dir + "/d" + std::to_string(i));
        if (ftp.reply[0] != '2') {
            std::fprintf(stderr, "velk-bench-raw: MKD: %s\n", ftp.reply.c_str());
            return 1;
        }
    }
    const double seconds = Seconds(start);
    ftp.Command("QUIT");
    std::printf("%.1f\n", seconds / count * 1e6);
    return 0;
}

int FtpSizeRoundTrips(uint16_t port, int count, const std::string& file) {
    Ftp ftp(port);
    ftp.Login();
    ftp.Command("TYPE I");  // SIZE answers in binary mode only
    // One untimed query first, so that the initial lookup of the file stays out of the mean.
    ftp.Command("SIZE " + file);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        ftp.Command("SIZE " + file);
        // 213 is the reply code that carries the size; anything else, such as a missing file, ends
        // the run without printing a figure.
        if (ftp.reply.rfind("213", 0) != 0) {
            std::fprintf(stderr, "velk-bench-raw: SIZE: %s\n", ftp.reply.c_str());
            return 1;
        }
    }
    const double seconds = Seconds(start);
    ftp.Command("QUIT");
    std::printf("%.1f\n", seconds / count * 1e6);
    return 0;
}

int FtpList(uint16_t port, const std::string& dir) {
    Ftp ftp(port);
    ftp.Login();
    ftp.Command("TYPE A");
    ftp.List(dir);  // warm: the first LIST also opens the passive machinery
    const auto start = Clock::now();
    // The timed part spans PASV, the data connection, the whole listing and the closing reply, but
    // not the login.
    const size_t bytes = ftp.List(dir);
    const double seconds = Seconds(start);
    ftp.Command("QUIT");
    // Guards against timing an empty or truncated listing: 5,000 entries of at least 20 bytes each
    // make 100,000 bytes, and less than that counts as a failure.
    if (bytes < 5000 * 20) {
        std::fprintf(stderr, "velk-bench-raw: short listing (%zu bytes)\n", bytes);
        return 1;
    }
    std::printf("%.3f\n", seconds * 1e3);
    return 0;
}

// command must end with a null pointer, as execvp requires; main passes the tail of argv, which
// does.
int Time(const std::string& out, char** command) {
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child < 0) Die("fork");
    // execvp returns only when it fails. The child then leaves through _exit, which skips the
    // parent's exit handlers and buffered output, and the parent sees 127 as a failed command.
    if (child == 0) {
        ::execvp(command[0], command);
        std::fprintf(stderr, "velk-bench-raw: cannot run %s: %s\n", command[0], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    // Repeated when a signal interrupts the wait. wait4 reports the usage of this child, where
    // getrusage would add up all children waited for.
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const double seconds = Seconds(start);
    // A command that fails or is killed by a signal leaves no line in OUT, so it cannot distort
    // the medians. The printed status is the raw wait value: exit code 1 shows as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "velk-bench-raw: %s failed (status %d)\n", command[0], status);
        return 1;
    }
    std::ofstream file(out, std::ios::app);
    // The CPU time of the command and all it waited for, user + system.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Appends a line of three fields: elapsed seconds, peak RSS (KiB on Linux) and CPU seconds.
    // Anything that splits these lines depends on that order.
    file << seconds << ' ' << usage.ru_maxrss << ' ' << cpu << '\n';
    return file ? 0 : 1;
}

int Median(int argc, char** argv) {
    std::vector<double> values;
    // strtod gives 0 for text that is not a number, so such an argument counts as a value of 0.
    for (int i = 0; i < argc; ++i) values.push_back(std::strtod(argv[i], nullptr));
    if (values.empty()) return 1;
    std::printf("%g\n", velk_bench::Median(values));
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: velk-bench-raw freeport | mkdata DIR | copy sendfile|readsend STREAMS SRC DST [PROXY-PORT]\n"
                 "       | pingpong N | mkdirs N DIR | stats N PATH | ftp-login PORT | ftp-rtt PORT N DIR | ftp-size PORT N FILE\n"
                 "       | ftp-list PORT DIR\n"
                 "       | time OUT -- CMD... | median V... | report RESULTS OUT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    const auto port = [&](int i) { return static_cast<uint16_t>(std::atoi(argv[i])); };
    if (command == "freeport") return FreePort();
    if (command == "mkdata" && argc == 3) return MakeData(argv[2]);
    if (command == "copy" && argc == 6) return Copy(argv[2], std::atoi(argv[3]), argv[4], argv[5]);
    if (command == "copy" && argc == 7) return Copy(argv[2], std::atoi(argv[3]), argv[4], argv[5], port(6));
    if (command == "pingpong" && argc == 3) return PingPong(std::atoi(argv[2]));
    if (command == "mkdirs" && argc == 4) return LocalMkdirs(std::atoi(argv[2]), argv[3]);
    if (command == "stats" && argc == 4) return LocalStats(std::atoi(argv[2]), argv[3]);
    if (command == "ftp-login" && argc == 3) return FtpLogin(port(2));
    if (command == "ftp-rtt" && argc == 5) return FtpRoundTrips(port(2), std::atoi(argv[3]), argv[4]);
    if (command == "ftp-size" && argc == 5) return FtpSizeRoundTrips(port(2), std::atoi(argv[3]), argv[4]);
    if (command == "ftp-list" && argc == 4) return FtpList(port(2), argv[3]);
    if (command == "time" && argc >= 5 && std::string(argv[3]) == "--") return Time(argv[2], argv + 4);
    if (command == "median" && argc >= 3) return Median(argc - 2, argv + 2);
    if (command == "report" && argc == 4) return velk_bench::WriteReport(argv[2], argv[3]);
    return Usage();
}
