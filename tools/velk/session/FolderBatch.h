// Several remote folders made in one request each disk: their paths as one
// folder-tree document (a batch mk), rooted at the deepest folder that
// holds them all, so that a hundred folders cost one round trip, not a
// hundred.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velk_cli {

struct FolderBatch {
    std::wstring document;      // VELK::FolderTreeDocument's form, with children
    std::vector<size_t> paths;  // the indexes of the folders it makes
};

// folders: full remote paths ("D:\a\b"); one batch per disk, in the order
// the disks first appear; a path without a disk goes alone.
std::vector<FolderBatch> FolderBatches(const std::vector<std::wstring>& folders);

}  // namespace velk_cli
