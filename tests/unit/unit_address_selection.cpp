// Ordering of server addresses by the fields they share with this machine's
// addresses and the login server.
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "channel/AddressSelection.h"
#include "channel/CmdChannel.h"
#include "platform/CharacterSets.h"

namespace {

using List = std::list<std::wstring>;

struct OrderCase {
    const char* name;
    std::wstring server;
    List references;
    List expected;
};

TEST(AddressSelection, OrdersCandidatesByTheirBestScore) {
    const OrderCase cases[] = {
        {"design example", L"10.1.2.3 192.168.5.20", {L"10.1.9.9", L"127.0.0.1", L"192.168.5.7"},
         {L"192.168.5.20", L"10.1.2.3"}},
        {"loop-back login server leaves the order", L"10.1.2.3 192.168.5.20",
         {L"127.0.0.1", L"192.168.5.7"}, {L"192.168.5.20", L"10.1.2.3"}},
        {"one candidate whatever its score", L"8.8.8.8", {L"10.0.0.1"}, {L"8.8.8.8"}},
        {"equal scores keep the text's order", L"10.0.0.9 10.0.0.8 10.0.1.1",
         {L"10.0.0.1"}, {L"10.0.0.9", L"10.0.0.8", L"10.0.1.1"}},
        {"duplicates are listed twice", L"10.2.0.1 10.1.0.1 10.2.0.1", {L"10.2.3.4"},
         {L"10.2.0.1", L"10.2.0.1", L"10.1.0.1"}},
        {"no references: text order", L"b a c", {}, {L"b", L"a", L"c"}},
        {"fields compare as exact text", L"010.1.1.1 10.1.1.1", {L"10.1.1.2"},
         {L"10.1.1.1", L"010.1.1.1"}},
        {"a name without dots scores only on an equal name", L"other myhost",
         {L"myhost", L"10.0.0.1"}, {L"myhost", L"other"}},
        {"the count stops at the first difference", L"10.9.3.4 10.1.9.4", {L"10.1.3.4"},
         {L"10.1.9.4", L"10.9.3.4"}},
        {"two blanks give an empty candidate, scored 0", L"10.0.0.1  10.0.0.2", {L"10.0.0.5"},
         {L"10.0.0.1", L"10.0.0.2", L""}},
        {"a leading blank gives an empty first candidate", L" 10.0.0.1", {L"10.0.0.5"},
         {L"10.0.0.1", L""}},
        {"a trailing blank gives nothing", L"10.0.0.1 ", {L"10.0.0.5"}, {L"10.0.0.1"}},
        {"the best of several references counts", L"172.16.1.1 192.168.1.1",
         {L"192.168.9.9", L"172.16.1.9"}, {L"172.16.1.1", L"192.168.1.1"}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VELK::OrderCandidates(c.server, c.references), c.expected);
    }
}

TEST(AddressSelection, LoginServerJoinsTheReferencesOnlyWithFourFields) {
    const std::pair<std::wstring, bool> cases[] = {
        {L"10.1.9.9", true},     {L"127.0.0.1", false}, {L"", false},
        {L"10.1.9", false},      {L"10.1.9.9.9", false},
        {L"a.b.c.d", true},  // only the number of fields is looked at
        {L"10.1.9.9.", true},    // a trailing delimiter gives no field
    };
    for (const auto& [loginServer, added] : cases) {
        SCOPED_TRACE(RADOZEZ::WideToUtf8(loginServer));
        List references{L"192.168.5.7"};
        VELK::AddLoginServerReference(loginServer, references);
        if (added)
            EXPECT_EQ(references, (List{loginServer, L"192.168.5.7"}));
        else
            EXPECT_EQ(references, List{L"192.168.5.7"});
    }
}

TEST(AddressSelection, GivenReferencesAreUsedAndEmptiedAppendingToTheCandidates) {
    VELK::CCmdChannel channel(30);
    List references{L"192.168.5.7"};
    List candidates{L"kept"};
    EXPECT_EQ(VELK::ChooseBestIPtoConnect(channel, L"10.1.2.3 192.168.5.20", references, candidates),
              0);
    EXPECT_TRUE(references.empty());
    EXPECT_EQ(candidates, (List{L"kept", L"192.168.5.20", L"10.1.2.3"}));
}

TEST(AddressSelection, LoginServerIsAReferenceWhenTheListArrivesEmpty) {
    VELK::CCmdChannel channel(30);
    // A prefix no interface of a test machine has.
    channel.SetLoginInfo(L"203.0.113.9", 0, L"", L"", L"", L"");
    List references;
    List candidates;
    ASSERT_EQ(VELK::ChooseBestIPtoConnect(channel, L"198.51.100.1 203.0.113.1", references,
                                          candidates),
              0);
    EXPECT_EQ(candidates, (List{L"203.0.113.1", L"198.51.100.1"}));
    EXPECT_TRUE(references.empty());
}

TEST(AddressSelection, EmptyServerTextFails) {
    VELK::CCmdChannel channel(30);
    List references{L"10.0.0.1"};
    List candidates{L"kept"};
    EXPECT_EQ(VELK::ChooseBestIPtoConnect(channel, L"", references, candidates), -1);
    EXPECT_EQ(channel.errorText, L"ChooseBestIPtoConnect function detects an invalid parameter.");
    EXPECT_EQ(channel.errorNumber, 22);
    EXPECT_TRUE(references.empty());
    EXPECT_EQ(candidates, List{L"kept"});
}

TEST(AddressSelection, LocalAddressesAreNumericIPv4WithoutPorts) {
    const List addresses = VELK::GetLocalAddresses();
    bool loopBack = false;
    for (const std::wstring& address : addresses) {
        EXPECT_EQ(address.find(L':'), std::wstring::npos) << RADOZEZ::WideToUtf8(address);
        if (address == L"127.0.0.1") loopBack = true;
    }
    EXPECT_TRUE(loopBack);
}

}  // namespace
