// Proxy setting reading, the process-wide setting, and base64.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "proxy/Base64.h"
#include "proxy/ProxySetting.h"

using namespace VELK;

// Input is taken by length, so the zero byte in the four-byte row is encoded too. Two bytes, as in
// "fo", fill three characters and one "=".
TEST(Base64, EncodesByRfc4648) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\xfd\x00", 4), "//79AA=="},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
}

// Every three bytes become four characters, 300 / 3 * 4 = 400; line breaks such as MIME inserts
// would make it longer.
TEST(Base64, LongInputStaysOneLine) {
    const std::string encoded = Base64Encode(std::string(300, 'x'));
    EXPECT_EQ(encoded.size(), 400u);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
}

// The fields are mode, host, port, user and password, split at "||~~||". ProxyAddress joins the
// host with the port's original text, not with the parsed number: "1080x" is port 1080 but stays
// "h:1080x", and 70000 becomes port 70000 - 65536 = 4464 while the address keeps 70000.
TEST(ProxySettingParse, FollowsTheSharedReadingRules) {
    struct Case {
        std::wstring setting;
        int32_t mode;
        std::string host;
        uint16_t port;
        std::string user, password;
        std::wstring address;
    } cases[] = {
        {L"", 0, "", 0, "", "", L":"},
        {L"0||~~||proxy||~~||3128", 0, "proxy", 3128, "", "", L"proxy:3128"},
        {L"||~~||proxy||~~||3128", 0, "proxy", 3128, "", "", L"proxy:3128"},
        {L"1||~~||proxy||~~||3128||~~||u||~~||p", 1, "proxy", 3128, "u", "p", L"proxy:3128"},
        {L"2||~~||10.0.0.1||~~||1080", 2, "10.0.0.1", 1080, "", "", L"10.0.0.1:1080"},
        // Fields the setting does not have are empty; the port reads as 0.
        {L"3||~~||h", 3, "h", 0, "", "", L"h:"},
        {L"4||~~||h||~~||1", 4, "h", 1, "", "", L"h:1"},
        // _wtoi: leading blanks and digits count, the rest does not.
        {L"x1||~~||h||~~||1", 0, "h", 1, "", "", L"h:1"},
        {L" 3abc||~~||h||~~||1080x", 3, "h", 1080, "", "", L"h:1080x"},
        // Only the low 16 bits of the port.
        {L"1||~~||h||~~||70000", 1, "h", 70000 & 0xFFFF, "", "", L"h:70000"},
        // Empty fields are kept in their places.
        {L"3||~~||h||~~||1||~~||||~~||pw", 3, "h", 1, "", "pw", L"h:1"},
        // Texts reach the handshakes as UTF-8.
        {L"3||~~||\u4ee3\u7406||~~||1||~~||\u00e9", 3, "\xe4\xbb\xa3\xe7\x90\x86", 1, "\xc3\xa9",
         "", L"\u4ee3\u7406:1"},
    };
    for (const auto& c : cases) {
        // The loop variable is a reference into the array, so the pointer difference is the row's
        // index.
        SCOPED_TRACE(testing::Message() << "setting #" << (&c - cases));
        const ProxySetting setting = ParseProxySetting(c.setting);
        EXPECT_EQ(setting.mode, c.mode);
        const ProxyInfo info = setting.ToProxyInfo();
        EXPECT_EQ(info.mode, c.mode);
        EXPECT_EQ(info.host, c.host);
        EXPECT_EQ(info.port, c.port);
        EXPECT_EQ(info.user, c.user);
        EXPECT_EQ(info.password, c.password);
        EXPECT_EQ(setting.ProxyAddress(), c.address);
    }
}

// The two settings differ in length and in nearly all of their text, so a copy taken halfway
// through a replacement would equal neither.
TEST(GlobalProxySetting, ReadersAlwaysSeeOneWholeSetting) {
    const std::wstring a = L"1||~~||first.proxy||~~||3128||~~||alice||~~||" + std::wstring(200, L'a');
    const std::wstring b = L"3||~~||second||~~||1080";
    // Set before the readers start; otherwise their first copy could be whatever setting was there
    // before, and would be counted as torn.
    ReplaceGlobalProxySetting(a);
    EXPECT_EQ(CopyGlobalProxySetting(), a);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            // The readers only count mismatches in an atomic; the expectation is checked once, on
            // the main thread, after they have been joined.
            for (int i = 0; i < 20000 && !stop; ++i) {
                const std::wstring seen = CopyGlobalProxySetting();
                if (seen != a && seen != b) ++torn;
            }
        });
    // Alternates from b at i = 0 to a at i = 19999, so each call replaces the setting with a
    // different one.
    for (int i = 0; i < 20000; ++i) ReplaceGlobalProxySetting(i % 2 ? a : b);
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    // The setting is shared by the whole process, so it is emptied again for whatever runs next.
    ReplaceGlobalProxySetting(L"");
    EXPECT_EQ(CopyGlobalProxySetting(), L"");
}
