// A small client of velk-server for its tests, made from the library's frame
// codec, control blocks and command documents (not from its command members,
// so that each message can be played and checked by itself).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ace/Time_Value.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "fixtures/TempDir.h"
#include "platform/SocketIo.h"
#include "platform/CharacterSets.h"
#include "protocol/CommandDocument.h"
#include "protocol/ControlBlock.h"
#include "protocol/DataProtocol.h"
#include "protocol/FrameCodec.h"

namespace server_test {

// A TCP connection to the server, optionally from a chosen local address.
class Wire {
public:
    // Both addresses must be numeric IPv4, because inet_pton resolves no host names. An empty
    // bindAddress leaves the choice of the local address to the system.
    Wire(const std::string& host, uint16_t port, const std::string& bindAddress = "") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        if (!bindAddress.empty()) {
            // The port stays zero from the initialisation, so bind fixes only the source address
            // and the system still picks a free port.
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                throw std::runtime_error("bind " + bindAddress);
        }
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &remote.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            // errno is saved before close(), which may overwrite it. The descriptor is closed by
            // hand because a destructor does not run for an object whose constructor throws.
            const int error = errno;
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error(std::string("connect: ") + std::strerror(error));
        }
        RADOZEZ::SetNoDelay(fd_);
    }
    ~Wire() { Close(); }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;
    // The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
    // owner.
    Wire(Wire&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

    int fd() const { return fd_; }
    // May be called more than once. Without the reset to -1, a second call could close an
    // unrelated descriptor that had been given the same number.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // True only when the full count was sent; a short send and an error both come back as false.
    bool SendBytes(const std::string& bytes) {
        const ACE_Time_Value timeout(10, 0);
        return RADOZEZ::SendAll(fd_, bytes.data(), bytes.size(), &timeout) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Exactly n bytes, or what arrived before the end (shorter).
    std::string ReceiveBytes(size_t n, int timeoutSeconds = 10) {
        // The string is sized first so that RecvAll can write straight into it, then cut to the
        // count received. A timeout, an end of stream and an error look alike here, so callers
        // detect failure by comparing the size with n.
        std::string out(n, '\0');
        const ACE_Time_Value timeout(timeoutSeconds, 0);
        size_t got = 0;
        RADOZEZ::RecvAll(fd_, out.data(), n, &timeout, &got);
        out.resize(got);
        return out;
    }
    bool SendFrame(const std::wstring& text) {
        std::string header;
        std::string payload;
        VELK::EncodeFrame(text, header, payload);
        return SendBytes(header + payload);
    }
    // Reads the fixed-size header, then as many bytes as it announces. The timeout is handed to
    // each of the two reads, so one call can wait longer than timeoutSeconds.
    std::optional<std::wstring> ReceiveFrame(int timeoutSeconds = 10) {
        const std::string header = ReceiveBytes(VELK::kFrameHeaderSize, timeoutSeconds);
        if (header.size() != VELK::kFrameHeaderSize) return std::nullopt;
        const int64_t length = VELK::DecodeFrameHeader(header.data());
        // Checked before the payload buffer is allocated, so a garbled header cannot ask for a
        // huge one. The limit 1 << 26 is 67108864 bytes, itself still accepted; a zero length
        // counts as no frame.
        if (length <= 0 || length > (1 << 26)) return std::nullopt;
        const std::string payload = ReceiveBytes(static_cast<size_t>(length), timeoutSeconds);
        if (payload.size() != static_cast<size_t>(length)) return std::nullopt;
        return VELK::DecodeFramePayload(payload.data(), payload.size());
    }
    bool SendBlock(const std::string& text) {
        VELK::ControlBlock block;
        block.SetText(text);
        // The whole block goes out however short the text is. The explicit length keeps zero bytes
        // inside the block from ending the string early.
        return SendBytes(std::string(block.bytes, sizeof block.bytes));
    }
    // Numbers travel as decimal text: 1027 is sent as a block holding "1027".
    bool SendBlock(int64_t number) { return SendBlock(std::to_string(number)); }
    std::optional<std::string> ReceiveBlock(int timeoutSeconds = 10) {
        const std::string bytes = ReceiveBytes(VELK::kControlBlockSize, timeoutSeconds);
        if (bytes.size() != VELK::kControlBlockSize) return std::nullopt;
        VELK::ControlBlock block;
        std::memcpy(block.bytes, bytes.data(), sizeof block.bytes);
        return block.Text();
    }
    // True when the server closes (or resets) within the time, reading
    // and dropping anything it still sends.
    bool WaitClosed(int timeoutMs = 10000) {
        // Polling in slices of 100 ms lets the loop look at the deadline again, so the wait can
        // overrun timeoutMs by about one slice. A recv result of 0 is an orderly end and a
        // negative one covers a reset; both count as closed.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buffer[4096];
        while (std::chrono::steady_clock::now() < end) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        }
        return false;
    }

private:
    int fd_ = -1;
};

// LoginServer and port are fixed text, not the address the connection really uses.
inline std::wstring LoginText(const std::wstring& user, const std::wstring& password,
                              const std::wstring& winUser = L"",
                              const std::wstring& winPassword = L"") {
    return VELK::BuildCommand(VELK::CommandType::kLogin, nullptr,
                              {{L"LoginServer", L"127.0.0.1"},
                               {L"port", L"0"},
                               {L"sessionId", L"test-session"},
                               {L"user", user},
                               {L"pwd", password},
                               {L"winUser", winUser},
                               {L"winUserPwd", winPassword}});
}

// A logged-in command connection.
class Commands {
public:
    // Only sends the login and reads nothing back. Anything the server answers to it is taken by
    // the first read that follows, normally the one in Ask.
    Commands(const std::string& host, uint16_t port, const std::wstring& user,
             const std::wstring& password, const std::string& bindAddress = "")
        : wire_(host, port, bindAddress) {
        if (!wire_.SendFrame(LoginText(user, password)))
            throw std::runtime_error("login request not sent");
    }
    // Takes a ready login text and leaves the send result unchecked, so the caller learns the
    // outcome from its next read.
    explicit Commands(const std::string& host, uint16_t port, const std::wstring& loginText)
        : wire_(host, port) {
        wire_.SendFrame(loginText);
    }
    // The answer, or "<no answer>" when the connection ended.
    std::wstring Ask(int type, const VELK::CommandPairs& pairs = {}) {
        VELK::CommandPairs all = {{L"FileServer", L"127.0.0.1"}};
        all.insert(all.end(), pairs.begin(), pairs.end());
        if (!wire_.SendFrame(VELK::BuildCommand(type, nullptr, all))) return L"<no answer>";
        // Answers are matched to requests by order alone, so an answer arriving after these 30
        // seconds would be taken for that of the next request.
        return wire_.ReceiveFrame(30).value_or(L"<no answer>");
    }
    std::wstring Ask(int type, const std::wstring& sourcePath) {
        return Ask(type, {{L"source_path", sourcePath}});
    }
    uint16_t Port(int type, const std::wstring& sourcePath) {
        return VELK::ReadDataPort(Ask(type, sourcePath));
    }
    Wire& wire() { return wire_; }

private:
    Wire wire_;
};

inline bool IsError(const std::wstring& answer) { return VELK::IsErrorAnswer(answer); }

// A data connection past the greeting.
class Data {
public:
    Data(const std::string& host, uint16_t port, const std::string& bindAddress = "")
        : wire_(host, port, bindAddress) {}
    // Must come before Ask on a new connection. A missing frame compares unequal to "OK" and so
    // gives false.
    bool Greet() {
        return wire_.SendFrame(VELK::kDataGreeting) && wire_.ReceiveFrame() == std::wstring(L"OK");
    }
    // Two frames: the path, then the direction, "0" when the server receives (upload) and "1" when
    // it sends (download).
    bool Ask(const std::wstring& path, bool serverReceives) {
        return wire_.SendFrame(path) && wire_.SendFrame(serverReceives ? L"0" : L"1");
    }
    // Upload conversation up to the offset reply.
    std::optional<std::string> Announce(const std::wstring& path, int64_t size) {
        if (!Ask(path, true) || !wire_.SendBlock(size)) return std::nullopt;
        return wire_.ReceiveBlock();
    }
    // A whole upload of bytes: announce, offset reply, the rest in blocks,
    // final block. The offset reply, or nothing when it broke.
    std::optional<std::string> Upload(const std::wstring& path, const std::string& bytes) {
        const auto reply = Announce(path, static_cast<int64_t>(bytes.size()));
        // Three early ends share this line: a broken conversation returns nothing, a refusal
        // returns its text, and an empty upload is over with the offset reply, with no data and no
        // final block to wait for.
        if (!reply || VELK::IsErrorAnswer(RADOZEZ::Utf8ToWide(*reply)) || bytes.empty())
            return reply;
        // The reply says where to go on: with 10 bytes and a reply of "4", the last 6 are sent. An
        // offset beyond the end makes substr throw.
        const size_t offset = static_cast<size_t>(std::stoll(*reply));
        if (!wire_.SendBytes(bytes.substr(offset))) return std::nullopt;
        if (!wire_.ReceiveBlock()) return std::nullopt;
        return reply;
    }
    // A whole download from offset: the data received (after the final
    // acknowledgement), the refusal text, or nothing when it broke.
    std::optional<std::string> Download(const std::wstring& path, int64_t offset = 0,
                                        std::string* sizeText = nullptr) {
        if (!Ask(path, false)) return std::nullopt;
        const auto size = wire_.ReceiveBlock();
        if (!size) return std::nullopt;
        if (sizeText) *sizeText = *size;
        // A refusal arrives in place of the size and is sent back to the server as the closing
        // block.
        if (size->compare(0, 6, "ERROR,") == 0) {
            wire_.SendBlock(*size);
            return *size;
        }
        if (!wire_.SendBlock(offset)) return std::nullopt;
        // A size of "1000" with offset 400 leaves 600 bytes to read. The offset must not exceed
        // the size, since the difference is cast to an unsigned type. An empty file ends here,
        // without data or acknowledgement.
        const int64_t total = std::stoll(*size);
        if (total == 0) return std::string();
        std::string data = wire_.ReceiveBytes(static_cast<size_t>(total - offset));
        if (data.size() != static_cast<size_t>(total - offset)) return std::nullopt;
        // The acknowledgement repeats the starting offset, not the number of bytes received.
        if (!wire_.SendBlock(offset)) return std::nullopt;
        return data;
    }
    Wire& wire() { return wire_; }

private:
    Wire wire_;
};

// What the server suites share, taken in with one using-directive.
namespace fs = std::filesystem;
namespace Type = VELK::CommandType;
using velk_test::PatternBytes;
using velk_test::ReadFile;
using velk_test::WriteFile;

}  // namespace server_test
