// The CLI's text rules compiled in: remote patterns and paths, named
// servers of the configuration file, shell words, and failures told in the
// user's words.
#include <gtest/gtest.h>

#include <cerrno>

#include "commands/Shell.h"
#include "session/RemoteNames.h"
#include "settings/ClientConfig.h"
#include "view/Messages.h"

namespace {

using namespace velk_cli;

TEST(CliPatterns, MatchTable) {
    // The rows fix the less obvious rules: a star matches nothing at all and also a leading dot,
    // both ! and ^ negate a set, a ] right after the opening bracket is a member, an unclosed [
    // stands for itself, and case counts. The *a*b*c rows need a star to try further places after
    // a first fit.
    struct Case {
        const wchar_t* pattern;
        const wchar_t* name;
        bool match;
    } cases[] = {
        {L"*.log", L"a.log", true},       {L"*.log", L"a.log.gz", false}, {L"*", L"", true},
        {L"*", L".hidden", true},         {L"?.txt", L"a.txt", true},     {L"?.txt", L"ab.txt", false},
        {L"[ab]*", L"b1", true},          {L"[ab]*", L"c1", false},       {L"[!a]*", L"a1", false},
        {L"[^a]*", L"b1", true},          {L"[a-c]x", L"bx", true},       {L"[a-c]x", L"dx", false},
        {L"[]]", L"]", true},             {L"a[", L"a[", true},           {L"*a*b*c", L"xxaybzzc", true},
        {L"*a*b*c", L"xxaybzz", false},   {L"A*", L"a1", false},          {L"d?[0-9]", L"d19", true},
        {L"***", L"abc", true},           {L"*x", L"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const Case& c : cases) EXPECT_EQ(MatchPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(CliPatterns, ExactNamesComeBeforePatterns) {
    const std::vector<std::wstring> names = {L"x.txt", L"[x].txt", L"a*", L"ab", L"[", L"y.txt"};
    struct Case {
        const wchar_t* pattern;
        std::vector<size_t> selected;
    } cases[] = {
        {L"[x].txt", {1}},      {L"[xy].txt", {0, 5}}, {L"[[]x].txt", {1}}, {L"a*", {2}},
        {L"a[*]", {2}},         {L"a?", {2, 3}},       {L"[[]", {4}},       {L"[", {4}},
        {L"*.zip", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(SelectByPattern(c.pattern, names), c.selected) << c.pattern;
    // Without the exact name, the same text is a pattern.
    EXPECT_EQ(SelectByPattern(L"[x].txt", {L"x.txt", L"y.txt"}), std::vector<size_t>{0});
}

TEST(CliPatterns, RemotePathText) {
    struct Case {
        const wchar_t* in;
        const wchar_t* normal;
        const wchar_t* parent;
        const wchar_t* leaf;
    } cases[] = {
        {L"D:\\a\\b.txt", L"D:\\a\\b.txt", L"D:\\a", L"b.txt"},
        {L"D:\\a", L"D:\\a", L"D:\\", L"a"},
        {L"D:\\a\\..\\..\\b", L"D:\\b", L"D:\\a\\..\\..", L"b"},
        {L"D:\\a\\.\\\\c\\", L"D:\\a\\c", L"D:\\a\\.", L"c"},
        {L"D:\\", L"D:\\", L"", L"D:"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NormaliseRemote(c.in), c.normal);
        EXPECT_EQ(RemoteParent(c.in), c.parent);
        EXPECT_EQ(RemoteLeaf(c.in), c.leaf);
    }
    EXPECT_EQ(RemoteJoin(L"D:\\", L"x"), L"D:\\x");
    EXPECT_EQ(RemoteJoin(L"D:\\a", L"x"), L"D:\\a\\x");
    EXPECT_TRUE(HasPattern(L"a[1]"));
    EXPECT_FALSE(HasPattern(L"plain.txt"));
    EXPECT_EQ(WithRemoteSeparators(L"D:/a/b\\c/"), L"D:\\a\\b\\c\\");
    EXPECT_EQ(WithLocalSeparators("a\\b/c\\"), "a/b/c/");
}

TEST(CliConfig, NamedServers) {
    ClientConfig config;
    std::string error;
    // Both comment signs, a blank line, spaces around names and values, and quotes around a value
    // are in this text; the values below come out without the spaces and quotes.
    ASSERT_TRUE(ParseClientConfig("# c\n; c\n[work]\n server = files.example.net \nport=7001\nuser = \"alice\"\n"
                                  "\n[home]\nssh = me@host\n",
                                  "cfg", config, error))
        << error;
    ASSERT_EQ(config.servers.size(), 2u);
    const NamedServer* work = config.Find("work");
    // Must stop the test here, as the next lines go through the pointer.
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->values.at("server"), "files.example.net");
    // Values are kept as text, even the port, although the parser checks its range, as the 70000
    // row below shows.
    EXPECT_EQ(work->values.at("port"), "7001");
    EXPECT_EQ(work->values.at("user"), "alice");
    EXPECT_EQ(config.Find("home")->values.at("ssh"), "me@host");
    EXPECT_EQ(config.Find("nosuch"), nullptr);

    // Messages start with the given file name and the number of the faulty line; for a repeated
    // server that is the second heading. The one-letter name is refused, in line with ServerPrefix
    // below, where a single letter before a colon is a drive.
    struct Bad {
        const char* text;
        const char* error;
    } bad[] = {
        {"server = x\n", "cfg:1: \"server\" comes before any [name]"},
        {"[w]\n", "cfg:1: \"w\" is no server name"},
        {"[work]\ncolour = red\n", "cfg:2: unknown key \"colour\""},
        {"[work]\nport = 70000\n", "cfg:2: the port is a number"},
        {"[work]\njust text\n", "cfg:2: expected key = value"},
        {"[a1]\n[a1]\n", "cfg:2: the server \"a1\" is named twice"},
    };
    for (const Bad& b : bad) {
        ClientConfig c;
        std::string e;
        EXPECT_FALSE(ParseClientConfig(b.text, "cfg", c, e)) << b.text;
        // rfind from position 0 tests only the start of the message, so wording after the listed
        // part may change freely.
        EXPECT_EQ(e.rfind(b.error, 0), 0u) << e;
    }
}

TEST(CliConfig, ServerPrefix) {
    std::string name, rest;
    // The split is at the first colon only; the drive's own colon stays in rest.
    EXPECT_TRUE(SplitServerPrefix("work:D:/docs", name, rest));
    EXPECT_EQ(name, "work");
    EXPECT_EQ(rest, "D:/docs");
    EXPECT_FALSE(SplitServerPrefix("D:/docs", name, rest));   // a drive
    EXPECT_FALSE(SplitServerPrefix("D:\\docs", name, rest));
    // A space keeps the text before the colon from being a server name.
    EXPECT_FALSE(SplitServerPrefix("a b:D:/", name, rest));
    EXPECT_FALSE(SplitServerPrefix("docs", name, rest));
}

TEST(CliShellWords, Split) {
    // Quotes group but do not end a word, so "a b"c is the one word a bc, and an empty pair still
    // gives an empty word. A backslash is an ordinary character, which leaves Windows paths
    // intact.
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"ls D:\\docs", {"ls", "D:\\docs"}},
        {"  get  'my file.txt'  ", {"get", "my file.txt"}},
        {"put \"a b\"c d", {"put", "a bc", "d"}},
        {"cd ''", {"cd", ""}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words;
        EXPECT_TRUE(SplitShellWords(c.line, words));
        EXPECT_EQ(words, c.words) << c.line;
    }
    std::vector<std::string> words;
    // A quote left open fails the whole line.
    EXPECT_FALSE(SplitShellWords("get 'open", words));
}

TEST(CliMessages, InTheUsersWords) {
    FailureContext direct;
    direct.server = "files.example.net";
    direct.port = 7000;
    direct.firstExchange = true;
    FailureContext proxied = direct;
    proxied.proxyUrl = "socks5://127.0.0.1:1080";
    proxied.proxyAddress = "127.0.0.1:1080";
    const std::wstring refusedProxy =
        L"Failed to connect to the server[127.0.0.1:1080], error number:111 Make sure that service to open";
    const std::wstring refusedServer =
        L"Failed to connect to the server[files.example.net:7000], error number:111 Make sure";
    struct Case {
        std::wstring text;
        long number;
        const FailureContext* where;
        std::string expected;
    } cases[] = {
        {refusedProxy, ECONNREFUSED, &proxied,
         "the proxy socks5://127.0.0.1:1080 refused the connection: is the proxy running? (error 111)"},
        {refusedServer, ECONNREFUSED, &direct,
         "nothing listens on files.example.net:7000: is velk-server running there, and is the port right? "
         "(error 111)"},
        {L"SendComand function detected data send failed", ECONNRESET, &direct,
         "files.example.net:7000 took the connection but gave no velk answer: is that port a velk server? "
         "(error 104)"},
        {L"D:\\a.txt: it is not a folder (delete files with delFile)", -1, &direct,
         "D:\\a.txt: it is not a folder (delete files with velk del)"},
        {L"D:\\x: no such file or folder", -1, &direct, "D:\\x: no such file or folder"},
        {L"", 0, &direct, "the operation failed"},
        {L"", 22, &direct, "the operation failed (error 22)"},
        // The local side of a transfer, as the library names it.
        {L"/home/a/secret.txt connect failed. Permission denied", EACCES, &direct,
         "/home/a/secret.txt: cannot read the local file (Permission denied) (error 13)"},
        {L"/home/a/gone.txt connect failed. No such file", ENOENT, &direct,
         "/home/a/gone.txt: no such local file (error 2)"},
        {L"/home/a/t/\uFFFDx.txt connect failed. No such file or directory", ENOENT, &direct,
         "/home/a/t/\xEF\xBF\xBDx.txt: the local name is not valid UTF-8, so it cannot be sent (error 2)"},
        // A transfer's data stream broke: the server had answered, whatever the session knew.
        {L"connection aborted", ECONNRESET, &direct,
         "the data connection to files.example.net:7000 broke (connection aborted): did the server stop? (error 104)"},
        {L"Broken pipe", EPIPE, &direct,
         "the data connection to files.example.net:7000 broke (Broken pipe): did the server stop? (error 32)"},
        {L"/mnt/ro/a.txt create failed. Read-only file system", EROFS, &direct,
         "/mnt/ro/a.txt: cannot write the local file (Read-only file system) (error 30)"},
    };
    for (const Case& c : cases) EXPECT_EQ(DescribeFailure(c.text, c.number, *c.where), c.expected);
    // A reset after the session had answers is a broken connection, said as it is.
    FailureContext later = direct;
    later.firstExchange = false;
    EXPECT_EQ(DescribeFailure(L"connection reset", ECONNRESET, later), "connection reset (error 104)");
    // A server that answered earlier and now refuses has stopped: no hint at a wrong port.
    EXPECT_EQ(DescribeFailure(refusedServer, ECONNREFUSED, later),
              "the server files.example.net:7000 refused the connection (it had answered before) (error 111)");
    // Lines of a folder task's failure list: the local ones in the user's words, others as they are.
    EXPECT_EQ(DescribeFileFailure(L"/t/x.bin connect failed. Permission denied"),
              "/t/x.bin: cannot read the local file (Permission denied)");
    EXPECT_EQ(DescribeFileFailure(L"D:\\t\\x.bin: no such file or folder"), "D:\\t\\x.bin: no such file or folder");
}

// The library's text for a tunnel a proxy did not open, with the proxy's
// HTTP answer (or, for SOCKS, nothing: velk asks the proxy again).
TEST(CliMessages, ProxiesThatDoNotConnect) {
    const std::wstring lead = L"\u8fde\u63a5\u4ee3\u7406\u670d\u52a1\u5668\u5931\u8d25, ";
    FailureContext http;
    http.server = "files.example.net";
    http.port = 7000;
    http.firstExchange = true;
    http.proxyUrl = "http://alice:Pr0xySecret@proxy.example.net:3128";
    http.proxyAddress = "proxy.example.net:3128";
    FailureContext socks = http;
    socks.proxyUrl = "socks5://proxy.example.net:1080";
    socks.proxyAddress = "proxy.example.net:1080";
    auto answering = [socks](ProxyVerdict::Kind kind, int version, int code) {
        FailureContext where = socks;
        if (version == 4) where.proxyUrl = "socks4://proxy.example.net:1080";
        where.askProxy = [=] {
            ProxyVerdict verdict;
            verdict.kind = kind;
            verdict.version = version;
            verdict.code = code;
            return verdict;
        };
        return where;
    };
    const std::string h = "the proxy http://alice@proxy.example.net:3128";
    const std::string s5 = "the proxy socks5://proxy.example.net:1080";
    const std::string s4 = "the proxy socks4://proxy.example.net:1080";
    const std::string server = "the server files.example.net:7000";
    const std::string missing = ": is velk-server running there, and is the port right?";
    using K = ProxyVerdict::Kind;
    struct Case {
        const char* what;
        std::wstring reply;
        long number;
        FailureContext where;
        std::string expected;
    } cases[] = {
        {"407", L"HTTP/1.0 407 Proxy Authentication Required\r\nServer: tinyproxy\r\n\r\n", 115, http,
         h + " asks for a user name and password (it answered \"407 Proxy Authentication Required\"): give "
             "them in the URL, http://USER:PASSWORD@HOST:PORT"},
        {"401 with a login", L"HTTP/1.0 401 Unauthorized\r\n\r\n", 115, http,
         h + " refused the user name and password (it answered \"401 Unauthorized\")"},
        {"500", L"HTTP/1.1 500 Unable to connect\r\nContent-Type: text/html\r\n\r\n", 115, http,
         h + " could not reach " + server + " (it answered \"500 Unable to connect\")" + missing},
        {"405", L"HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\n\r\n", 115, http,
         h + " answered \"405 Method Not Allowed\" instead of connecting to " + server +
             ": is that port an HTTP proxy?"},
        {"no HTTP", L"\x05\xff", 115, http,
         h + " answered something that is not HTTP: is that port an HTTP proxy? (a SOCKS proxy is written "
             "socks5://HOST:PORT)"},
        {"HTTP, no answer in time", L"", EAGAIN, http,
         h + " took the connection but did not answer within 5 s: is that port a proxy of this kind, and is "
             "it working?"},
        {"HTTP, closed", L"", 115, http,
         h + " closed the connection without an answer: is that port an HTTP proxy?"},
        {"SOCKS5, refused by the server", L"", 115, answering(K::kRefused, 5, 5),
         s5 + " could not reach " + server + " (it answered: connection refused)" + missing},
        {"SOCKS5, its rules", L"", 115, answering(K::kRefused, 5, 2),
         s5 + " refused to connect to " + server + " (it answered: connection not allowed by its rules)"},
        {"SOCKS4, rejected", L"", 115, answering(K::kRefused, 4, 0x5B),
         s4 + " did not connect to " + server +
             " (it answered: request rejected or failed): the proxy refused, or could not reach the server"},
        {"SOCKS5, closed at the connect request", L"", 115, answering(K::kClosed, 5, -1),
         s5 + " did not connect to " + server +
              " (it closed the connection instead of answering): is velk-server running there, and does the "
              "proxy allow that port?"},
        {"SOCKS5 wants a login", L"", 115, answering(K::kWantsLogin, 5, -1),
         s5 + " asks for a user name and password: give them in the URL, socks5://USER:PASSWORD@HOST:PORT"},
        {"SOCKS5 login refused", L"", 115, answering(K::kLoginRefused, 5, -1),
         s5 + " refused the user name and password"},
        {"not SOCKS5", L"", 115, answering(K::kNotSocks, 5, -1),
         s5 + " does not answer as a SOCKS5 proxy: is that port a SOCKS5 proxy?"},
        {"opened when asked again", L"", 115, answering(K::kOpened, 5, 0),
         s5 + " did not connect to " + server + " at first, and did when asked again: try again"},
        {"not asked", L"", 115, socks, s5 + " did not connect to " + server},
        {"no SOCKS answer in time", L"", EAGAIN, answering(K::kOpened, 5, 0),
         s5 + " took the connection but did not answer within 5 s: is that port a proxy of this kind, and is "
              "it working?"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DescribeFailure(lead + c.reply, c.number, c.where), c.expected) << c.what;

    // A proxy that refuses the connection itself: named without its password.
    EXPECT_EQ(DescribeFailure(L"Failed to connect to the server[proxy.example.net:3128], error number:111",
                              ECONNREFUSED, http),
              h + " refused the connection: is the proxy running? (error 111)");
    EXPECT_EQ(ProxyForMessages("socks5://u:p%40ss@h:1080"), "socks5://u@h:1080");
    EXPECT_EQ(ProxyForMessages("socks5://h:1080"), "socks5://h:1080");
}

// A refused login that the server held back says so, and for how long.
TEST(CliMessages, LoginsTheServerHeldBack) {
    FailureContext where;
    where.server = "files.example.net";
    where.port = 7000;
    where.firstExchange = true;
    const std::wstring refused = L"login refused: unknown user or wrong password";
    struct Case {
        double waited;
        std::string expected;
    } cases[] = {
        {-1, "login refused: unknown user or wrong password"},
        {0.3, "login refused: unknown user or wrong password"},
        {4.04, "login refused: unknown user or wrong password (the answer came after 4.0 s: the server slows "
               "logins down after wrong passwords)"},
    };
    for (const Case& c : cases) {
        where.waitedSeconds = c.waited;
        EXPECT_EQ(DescribeFailure(refused, -1, where), c.expected) << c.waited;
    }
    where.waitedSeconds = 5;
    EXPECT_EQ(DescribeFailure(L"D:\\x: no such file or folder", -1, where), "D:\\x: no such file or folder");
}

}  // namespace
