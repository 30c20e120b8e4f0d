// The CLI's text rules compiled in: remote patterns and paths, named
// servers of the configuration file, shell words, and failures told in the
// user's words.
#include <gtest/gtest.h>

#include <cerrno>

#include "ClientConfig.h"
#include "Messages.h"
#include "RemoteNames.h"
#include "Shell.h"

namespace {

using namespace velk_cli;

TEST(CliPatterns, MatchTable) {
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
    ASSERT_TRUE(ParseClientConfig("# c\n; c\n[work]\n server = files.example.net \nport=7001\nuser = \"alice\"\n"
                                  "\n[home]\nssh = me@host\n",
                                  "cfg", config, error))
        << error;
    ASSERT_EQ(config.servers.size(), 2u);
    const NamedServer* work = config.Find("work");
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->values.at("server"), "files.example.net");
    EXPECT_EQ(work->values.at("port"), "7001");
    EXPECT_EQ(work->values.at("user"), "alice");
    EXPECT_EQ(config.Find("home")->values.at("ssh"), "me@host");
    EXPECT_EQ(config.Find("nosuch"), nullptr);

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
        EXPECT_EQ(e.rfind(b.error, 0), 0u) << e;
    }
}

TEST(CliConfig, ServerPrefix) {
    std::string name, rest;
    EXPECT_TRUE(SplitServerPrefix("work:D:/docs", name, rest));
    EXPECT_EQ(name, "work");
    EXPECT_EQ(rest, "D:/docs");
    EXPECT_FALSE(SplitServerPrefix("D:/docs", name, rest));   // a drive
    EXPECT_FALSE(SplitServerPrefix("D:\\docs", name, rest));
    EXPECT_FALSE(SplitServerPrefix("a b:D:/", name, rest));
    EXPECT_FALSE(SplitServerPrefix("docs", name, rest));
}

TEST(CliShellWords, Split) {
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
         "D:\\a.txt: it is not a folder (delete files with velk del) (error -1)"},
        {L"D:\\x: no such file or folder", -1, &direct, "D:\\x: no such file or folder (error -1)"},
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

}  // namespace
