// Facts about local paths that the transfer commands show or key on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velk_cli {

struct UploadTree {
    int32_t files = -1;  // -1: the folder cannot be read
    int64_t bytes = 0;
};

// What a folder upload will send, counted by the library's rules: names
// beginning with a dot are skipped with everything below them, only regular
// files count, links are followed and a folder reached twice is walked once.
UploadTree MeasureUploadTree(const std::string& folder);

struct LocalFile {
    std::string relative;  // "a/b.txt"
    int64_t size = 0;
    int64_t modified = 0;  // seconds since 1970
};

// The same walk, also naming each file and folder (relative to folder).
// False when folder cannot be read.
bool WalkUploadTree(const std::string& folder, std::vector<LocalFile>* files,
                    std::vector<std::string>* folders, UploadTree& tree);

// An absolute, lexically clean form without a trailing separator ("." and
// "dir/" name the folder by its real name).
std::string AbsolutePath(const std::string& path);

// The last component ("photos" of "/home/me/photos/").
std::string LastComponent(const std::string& path);

bool IsDirectory(const std::string& path);
// -1 when there is no such file.
int64_t FileSize(const std::string& path);

}  // namespace velk_cli
