// The batch documents of mkdir with several paths: one a disk, rooted at
// the deepest folder all of the disk's paths share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/FolderBatch.h"

namespace {

using velk_cli::FolderBatches;

TEST(FolderBatch, PathsOfADiskShareOneDocumentRootedWhereTheyMeet) {
    struct Case {
        std::vector<std::wstring> paths;
        std::vector<std::wstring> documents;
        std::vector<std::vector<size_t>> members;
    };
    const std::vector<Case> cases = {
        {{L"D:\\a\\b", L"D:\\a\\c\\d"},
         {L"<FolderArgument name=\"D:\\a\"><Folder name=\"b\"/><Folder name=\"c\"><Folder name=\"d\"/></Folder>"
          L"</FolderArgument>"},
         {{0, 1}}},
        // One inside another: the root is the outer one.
        {{L"D:\\a\\b", L"D:\\a"}, {L"<FolderArgument name=\"D:\\a\"><Folder name=\"b\"/></FolderArgument>"}, {{0, 1}}},
        // Nothing shared but the disk; another disk by either case.
        {{L"D:\\x", L"E:\\y", L"d:\\z\\"},
         {L"<FolderArgument name=\"D:\\\"><Folder name=\"x\"/><Folder name=\"z\"/></FolderArgument>",
          L"<FolderArgument name=\"E:\\y\"/>"},
         {{0, 2}, {1}}},
        // Names escaped; the same path twice is one folder.
        {{L"D:\\t\\<&\"'>", L"D:\\t\\<&\"'>"},
         {L"<FolderArgument name=\"D:\\t\\&lt;&amp;&quot;'&gt;\"/>"},
         {{0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.paths.size()));
        const auto batches = FolderBatches(c.paths);
        ASSERT_EQ(batches.size(), c.documents.size());
        for (size_t b = 0; b < batches.size(); ++b) {
            EXPECT_EQ(batches[b].document, c.documents[b]);
            EXPECT_EQ(batches[b].paths, c.members[b]);
        }
    }
}

}  // namespace
