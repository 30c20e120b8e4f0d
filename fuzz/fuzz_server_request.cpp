// velk-server's handling of one request, as a command connection answers
// it, on a real disk folder. The first byte picks how the text arrives
// (UTF-16LE frame payload or UTF-8), whether the connection is logged in,
// and whether the login reader gets it instead. After every input nothing
// outside the disk may have changed.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "command/CommandSession.h"
#include "platform/CharacterSets.h"
#include "protocol/FrameCodec.h"
#include "sessions/Server.h"

namespace {

namespace fs = std::filesystem;
using VELK_Server::ServerContext;

struct World {
    fs::path root;
    fs::path disk;
    fs::path outside;
    ServerContext context;
    unsigned inputs = 0;

    World() {
        char pattern[] = "/tmp/velk-fuzz-server-XXXXXX";
        root = ::mkdtemp(pattern);
        disk = root / "disk";
        outside = root / "outside";
        fs::create_directories(disk);
        fs::create_directories(outside);
        std::ofstream(outside / "secret") << "secret";
        VELK_Server::SetLogLevel(VELK_Server::LogLevel::kError);
        context.config.grantTimeout = 0;  // grants expire at once: no thread waits
        context.config.ioTimeout = 1;
        std::string error;
        if (!context.disks.Add(L'D', disk.string(), error)) std::abort();
        std::atexit([] { fs::remove_all(Get().root); });
    }

    static World& Get() {
        static World world;
        return world;
    }

    // The same small tree before every input, with links that lead out.
    void ResetDisk() {
        std::error_code ignored;
        fs::remove_all(disk, ignored);
        fs::create_directories(disk / "docs" / "sub");
        fs::create_directories(disk / "empty");
        std::ofstream(disk / "docs" / "a.txt") << "alpha";
        std::ofstream(disk / "docs" / "sub" / "b.txt") << "beta";
        fs::create_directory_symlink(outside, disk / "out", ignored);
        fs::create_directory_symlink("..", disk / "up", ignored);
        fs::create_symlink(outside / "secret", disk / "secret", ignored);
    }

    void ExpectOutsideUntouched() {
        int entries = 0;
        for (const auto& entry : fs::directory_iterator(root)) {
            (void)entry;
            ++entries;
        }
        if (entries != 2) __builtin_trap();
        entries = 0;
        for (const auto& entry : fs::directory_iterator(outside)) {
            (void)entry;
            ++entries;
        }
        std::ifstream in(outside / "secret");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (entries != 1 || text != "secret") __builtin_trap();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    World& world = World::Get();
    world.ResetDisk();
    const uint8_t mode = data[0];
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::wstring text = (mode & 1) ? VELK::DecodeFramePayload(bytes, size - 1)
                                         : RADOZEZ::Utf8ToWide(std::string_view(bytes, size - 1));
    if (mode & 4) {
        VELK_Server::LoginRequest login;
        std::string why;
        (void)VELK_Server::ReadLoginRequest(text, login, why);
    } else {
        const std::wstring answer =
            VELK_Server::AnswerOneRequest(world.context, text, (mode & 2) ? "" : "fuzz");
        if (answer.empty()) __builtin_trap();  // every request gets an answer
    }
    world.ExpectOutsideUntouched();
    if (++world.inputs % 64 == 0) world.context.sessions.Reap();
    return 0;
}
