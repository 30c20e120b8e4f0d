// The resume identities of velk's records: every kind goes through its one
// text form and back, the texts records of earlier versions hold read back
// as the same identities, and malformed texts are nothing rather than a
// wrong identity.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/TempDir.h"
#include "records/ResumeState.h"

namespace {

using velk_cli::DownloadIdentity;
using velk_cli::ResumeIdentity;
using velk_cli::TreeIdentity;
using velk_cli::UploadIdentity;

TEST(ResumeIdentity, EveryKindGoesThroughItsTextAndARecord) {
    const std::vector<ResumeIdentity> identities = {
        std::monostate{},
        TreeIdentity{"12/0123456789abcdef"},
        DownloadIdentity{"D:\\docs\\a b.txt", 1234, 1600000000, ""},
        DownloadIdentity{"D:\\docs\\a b.txt", 0, 0, "2049:131:4096:1600000000123456789"},
        UploadIdentity{"velk-00ff", "/home/me/big.iso", "2049:77:8:1"},
        // A local path may hold a tab (and a line end, which the record escapes).
        UploadIdentity{"velk-00ff", "/home/me/odd\tname\nhere", ""},
    };
    velk_test::TempDir dir;
    for (const ResumeIdentity& identity : identities) {
        SCOPED_TRACE(velk_cli::FormatIdentity(identity));
        EXPECT_EQ(velk_cli::ParseIdentity(velk_cli::FormatIdentity(identity)), identity);
        velk_cli::ResumeState state("get\nkey", dir.path());
        velk_cli::ResumePoint point;
        point.identity = identity;
        ASSERT_TRUE(state.Save(point));
        std::optional<velk_cli::ResumePoint> back = state.Load();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->identity, identity);
    }
}

TEST(ResumeIdentity, TextsOfEarlierRecordsReadBackTheSame) {
    struct Case {
        std::string text;
        ResumeIdentity identity;
    } cases[] = {
        {"7/00000000deadbeef", TreeIdentity{"7/00000000deadbeef"}},
        {"remote D:\\x.bin\t100\t1700000000\tpart -", DownloadIdentity{"D:\\x.bin", 100, 1700000000, ""}},
        {"remote D:\\x.bin\t100\t1700000000\tpart 1:2:3:4", DownloadIdentity{"D:\\x.bin", 100, 1700000000, "1:2:3:4"}},
        {"remote D:\\x.bin\t-1\t-1\tpart -", DownloadIdentity{"D:\\x.bin", -1, -1, ""}},
        {"session velk-ab\tlocal /tmp/a\tb\t1:2:3:4", UploadIdentity{"velk-ab", "/tmp/a\tb", "1:2:3:4"}},
        {"", std::monostate{}},
        // Malformed: nothing, so that the transfer starts from zero.
        {"remote D:\\x.bin\tmany\t1\tpart -", std::monostate{}},
        {"remote D:\\x.bin\t100\tpart -", std::monostate{}},
        {"session velk-ab", std::monostate{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(velk_cli::ParseIdentity(c.text), c.identity);
        if (!std::holds_alternative<std::monostate>(c.identity)) {
            EXPECT_EQ(velk_cli::FormatIdentity(c.identity), c.text);
        }
    }
}

}  // namespace
