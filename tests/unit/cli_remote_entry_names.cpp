// The names a listing may give for an entry of a tree: those that would
// lead out of a local folder, or name no entry, are told apart.
#include <gtest/gtest.h>

#include <string>

#include "session/RemoteNames.h"

namespace {

using velk_cli::FitsLocalFolder;

TEST(CliRemoteEntryNames, NamesThatLeadOutOfAFolderAreTold) {
    const struct {
        std::wstring name;
        bool fits;
    } cases[] = {
        {L"a.txt", true},
        {L".env", true},
        {L"...", true},
        {L"..x", true},
        {L"tab\tname", true},  // refused later, by the name rules of each end
        {L"", false},
        {L".", false},
        {L"..", false},
        {L"../x", false},
        {L"a/b", false},
        {L"..\\x", false},
        {L"a\\b", false},
        {std::wstring(L"a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(FitsLocalFolder(c.name), c.fits) << std::string(c.name.begin(), c.name.end());
}

}  // namespace
