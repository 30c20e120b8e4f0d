// velk --ssh through a real OpenSSH sshd on loopback: its own host key,
// configuration and port, key login for the user the test runs as. The
// server's log shows the command connection arriving from a socket that
// belongs to sshd, transfers go through the route, and ssh is gone when
// velk ends.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_harness.h"
#include "view/ExitCodes.h"
#include "fixtures/FreePort.h"

namespace {

using namespace velk_cli_test;

// sshd has to be started by its absolute path, because it executes itself again for connections.
const char* kSshd = "/usr/sbin/sshd";

// Takes the program from args[0] and passes the rest as its arguments. No exit within 30 seconds
// counts as a failure just like a nonzero code, and the exception carries the tool's output so
// that a broken setup explains itself.
void RunTool(const std::vector<std::string>& args) {
    velk_test::ChildProcess child(args[0], std::vector<std::string>(args.begin() + 1, args.end()), {});
    std::optional<int> rc = child.WaitForExit(30000);
    if (!rc || *rc != 0) throw std::runtime_error(args[0] + " failed: " + child.Transcript());
}

// The socket inode of a TCP connection from localPort to remotePort on
// loopback, from /proc/net/tcp; 0 when there is none.
unsigned long ConnectionInode(int localPort, int remotePort) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    // The first line holds the column titles; parsed as a connection it would make std::stoi
    // throw.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The inode is the tenth column, so the nine before it are read as plain words even though
        // only the two addresses are used.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // Addresses look like 0100007F:1F90, with the port in hexadecimal after the colon: 1F90
        // gives 8080.
        int lp = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        int rp = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
        // Both ends of a loopback connection have their own line here, with the ports swapped.
        // Asking for the peer's port as the local one picks the connecting side, not the server's
        // own socket.
        if (lp == localPort && rp == remotePort) return inode;
    }
    return 0;
}

// The command names of the processes that hold socket inode.
std::vector<std::string> SocketOwners(unsigned long inode) {
    std::vector<std::string> owners;
    // Open sockets show up in /proc/<pid>/fd as links to "socket:[inode]", so the link text can be
    // compared directly.
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    for (const auto& proc : fs::directory_iterator("/proc")) {
        std::string pid = proc.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        // With the error code an fd folder that cannot be opened, because the process has ended or
        // belongs to another user, gives an empty loop instead of an exception.
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", error)) {
            std::error_code e2;
            if (fs::read_symlink(fd.path(), e2).string() == target) {
                std::ifstream comm(proc.path() / "comm");
                std::string name;
                std::getline(comm, name);
                owners.push_back(name);
                // One descriptor is enough: a process that holds the socket several times is still
                // named once.
                break;
            }
        }
    }
    return owners;
}

// Processes whose command line holds text.
int ProcessesWith(const std::string& text) {
    int n = 0;
    for (const auto& proc : fs::directory_iterator("/proc")) {
        std::string pid = proc.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
        std::ifstream in(proc.path() / "cmdline");
        // Arguments in cmdline are separated by zero bytes, so text is found only if it lies
        // within a single argument.
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(text) != std::string::npos) ++n;
    }
    return n;
}

// Gives each test its own sshd and its own velk server. Keys and port must exist before the
// configuration that names them is written, and sshd must accept connections before a test uses
// the route.
class CliSshRoute : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(velk_cli_test::HaveBinaries());
        ASSERT_TRUE(fs::exists(kSshd)) << "openssh-server is needed (./dev.sh deps installs it)";
        // sshd wants its privilege separation folder when started as root.
        if (geteuid() == 0 && !fs::exists("/run/sshd")) {
            fs::create_directories("/run/sshd");
            madeRunDir_ = true;
        }
        const std::string d = keys_.path();
        chmod(d.c_str(), 0700);
        // The first key pair identifies sshd, the second logs the user in; the public half of the
        // second becomes authorized_keys below.
        RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/host_key"});
        RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/id"});
        fs::copy_file(d + "/id.pub", d + "/authorized_keys");
        sshPort_ = velk_test::PickFreePort();
        // StrictModes is off because sshd would otherwise check the owner and mode of the folders
        // above authorized_keys, which a temporary folder may not satisfy. Only key login is left
        // on, and prohibit-password still lets root in with a key.
        WriteFile(d + "/sshd_config",
                  "Port " + std::to_string(sshPort_) +
                      "\nListenAddress 127.0.0.1\nHostKey " + d + "/host_key\nAuthorizedKeysFile " + d +
                      "/authorized_keys\nPidFile " + d + "/sshd.pid\nStrictModes no\nUsePAM no\n"
                      "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                      "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\nLogLevel VERBOSE\n");
        // With -D sshd stays in the foreground, so the child process held here is the daemon
        // itself; -e sends its log to stderr, where the transcripts in the failure messages can
        // show it.
        sshd_ = std::make_unique<velk_test::ChildProcess>(
            kSshd, std::vector<std::string>{"-D", "-e", "-f", d + "/sshd_config"}, velk_test::ChildOptions{});
        ASSERT_TRUE(sshd_->WaitForPort("127.0.0.1", static_cast<uint16_t>(sshPort_), 20000)) << sshd_->Transcript();
        // Debug level: every login has its line (info summarises repeats).
        velk_test::ServerOptions options;
        options.logLevel = "debug";
        server_ = std::make_unique<velk_test::ServerProcess>(options);
        WriteFile(server_->disk('D') + "/docs/a.txt", "through ssh\n");
    }
    // gtest calls this even when an ASSERT in SetUp failed, so sshd_ may still be null. /run/sshd
    // is removed only if SetUp created it.
    void TearDown() override {
        server_.reset();
        if (sshd_) sshd_->Stop(5000);
        sshd_.reset();
        if (madeRunDir_) fs::remove_all("/run/sshd");
    }
    // BatchMode keeps ssh from asking questions. accept-new stores the unknown host key in the
    // test's own known_hosts on the first connection, and later ones are checked against it.
    std::vector<std::string> Env() const {
        std::vector<std::string> env = velk_cli_test::ServerEnvironment(*server_, state_.path());
        const std::string d = keys_.path();
        // Nothing of the machine's own ssh setup takes part.
        velk_cli_test::SetEnv(env, "VELK_SSH_COMMAND",
                              "ssh -F /dev/null -i " + d + "/id -o IdentitiesOnly=yes -o BatchMode=yes "
                              "-o UserKnownHostsFile=" + d + "/known_hosts -o StrictHostKeyChecking=accept-new");
        return env;
    }
    std::string Target() const {
        const char* user = std::getenv("USER");
        std::string name = user && user[0] ? user : (geteuid() == 0 ? "root" : "");
        return name + "@127.0.0.1:" + std::to_string(sshPort_);
    }

    velk_test::TempDir keys_;
    velk_test::TempDir state_;
    bool madeRunDir_ = false;
    int sshPort_ = 0;
    // Declared after the folders and therefore destroyed before them, so the processes end while
    // their files still exist.
    std::unique_ptr<velk_test::ChildProcess> sshd_;
    std::unique_ptr<velk_test::ServerProcess> server_;
};

TEST_F(CliSshRoute, CommandsAndTransfersGoThroughSshd) {
    RunResult ls = velk_cli_test::RunVelk({"--ssh", Target(), "ls", "D:/docs"}, Env());
    ASSERT_EQ(ls.exit, 0) << ls.Transcript() << "\n--- sshd\n" << sshd_->Transcript();
    EXPECT_NE(ls.out.find("a.txt"), std::string::npos) << ls.Transcript();

    RunResult get = velk_cli_test::RunVelk({"--ssh", Target(), "get", "-q", "D:/docs/a.txt", state_.path()}, Env());
    ASSERT_EQ(get.exit, 0) << get.Transcript();
    EXPECT_EQ(ReadFile(state_.sub("a.txt")), "through ssh\n");
    // ssh stopped with velk.
    EXPECT_EQ(ProcessesWith(keys_.path() + "/id"), 0);

    // While a shell holds its connection open, the server's log names the
    // peer of the login; that socket belongs to sshd.
    std::string owners;
    std::vector<velk_cli_test::TerminalInput> steps = {
        {"velk D:\\> ", "exit\r",
         [&] {
             // The shell's own login: of the logins logged so far (the earlier
             // commands' too, and the log may lag), the one whose connection
             // is still open.
             unsigned long inode = 0;
             const auto openLogin = [&](const std::vector<std::string>& lines) {
                 for (const std::string& l : lines) {
                     if (l.find("logged in from 127.0.0.1:") == std::string::npos) continue;
                     const unsigned long found =
                         ConnectionInode(std::stoi(l.substr(l.rfind(':') + 1)), server_->port());
                     if (found != 0) inode = found;
                 }
             };
             for (int i = 0; i < 200 && inode == 0; ++i) {
                 openLogin(server_->process().ErrorLines());
                 openLogin(server_->process().OutputLines());
                 if (inode == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
             }
             for (const std::string& name : SocketOwners(inode)) owners += name + " ";
         }},
    };
    std::vector<std::string> env = Env();
    RunResult shell = velk_cli_test::RunVelkInTerminalSteps({"--ssh", Target(), "shell"}, env, steps);
    EXPECT_EQ(shell.exit, 0) << shell.out;
    EXPECT_NE(owners.find("sshd"), std::string::npos)
        << "owners: " << owners << "\n--- server\n" << server_->Transcript();
    EXPECT_EQ(owners.find("velk"), std::string::npos) << owners;
}

TEST_F(CliSshRoute, FailuresOfTheRoute) {
    // No such key: ssh refuses, velk says so and runs nothing.
    std::vector<std::string> env = Env();
    velk_cli_test::SetEnv(env, "VELK_SSH_COMMAND", "ssh -F /dev/null -i " + keys_.path() + "/none -o BatchMode=yes "
                          "-o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null");
    RunResult refused = velk_cli_test::RunVelk({"--ssh", Target(), "ls", "D:/"}, env);
    EXPECT_EQ(refused.exit, 1) << refused.Transcript();
    EXPECT_NE(refused.err.find("before the route was up"), std::string::npos) << refused.Transcript();

    RunResult both = velk_cli_test::RunVelk({"--ssh", Target(), "--proxy", "socks5://127.0.0.1:1", "ls", "D:/"}, Env());
    EXPECT_EQ(both.exit, 2) << both.Transcript();

    // The route is up, but the SSH host finds no server at that port: said
    // as the route's failure to reach the server, in the user's words.
    std::vector<std::string> closed = Env();
    const std::string port = std::to_string(velk_test::PickFreePort());
    velk_cli_test::SetEnv(closed, "VELK_PORT", port);
    RunResult unreachable = velk_cli_test::RunVelk({"--ssh", Target(), "ls", "D:/"}, closed);
    EXPECT_EQ(unreachable.exit, velk_cli::kExitNetwork) << unreachable.Transcript();
    EXPECT_NE(unreachable.err.find("the proxy of the SSH route to " + Target()), std::string::npos)
        << unreachable.Transcript();
    EXPECT_NE(unreachable.err.find("connect to the server 127.0.0.1:" + port), std::string::npos)
        << unreachable.Transcript();
    EXPECT_EQ(unreachable.err.find("\xE8\xBF\x9E"), std::string::npos) << unreachable.Transcript();
    EXPECT_EQ(unreachable.err.find("(error"), std::string::npos) << unreachable.Transcript();
}

}  // namespace

namespace {

// The server goes away in the middle of a download through the route and
// comes back: the tries while the SSH host's forward cannot connect count as
// connection failures, and the file arrives whole within the retries.
TEST_F(CliSshRoute, ADownloadSurvivesTheServersRestartWithinItsRetries) {
    velk_cli_test::RestartableServer restartable;
    const std::string big = restartable.disk() + "/big.bin";
    WriteFile(big, velk_cli_test::PatternBytes(96 << 20, 5));
    velk_test::TempDir into;
    std::vector<std::string> env = Env();
    velk_cli_test::SetEnv(env, "VELK_PORT", std::to_string(restartable.port()));
    auto velk = velk_cli_test::StartVelk(
        {"--ssh", Target(), "get", "--retries", "4", "--retry-wait", "0.5", "D:/big.bin", into.path()}, env);
    ASSERT_TRUE(velk_cli_test::CutServerMidDownload(*velk, restartable, into.path() + "/.velk-part.big.bin",
                                                    "(2 of 4)", 60000))
        << velk->Transcript();
    RunResult r = velk_cli_test::Collect(*velk, 120000);
    EXPECT_EQ(r.exit, 0) << r.Transcript();
    EXPECT_FALSE(r.err.find("(4 of 4)") != std::string::npos) << r.Transcript();
    ASSERT_TRUE(fs::exists(into.path() + "/big.bin")) << r.Transcript();
    EXPECT_TRUE(velk_cli_test::ReadFile(into.path() + "/big.bin") == velk_cli_test::ReadFile(big))
        << "the file arrived changed";
}

}  // namespace
