// What an earlier, unfinished download left of a file of a tree: the file
// written in place with the library's resume trailer after its bytes, or
// its staged copy beside it. The library resumes either by its size alone,
// so a remote file that changed since at the same size would become a mix
// of two versions. A partial is kept only while it was last written after
// the remote file's last change; the others are removed before the tree
// moves, and the file starts from zero.
#pragma once

#include <string>
#include <vector>

#include "localtree/LocalTree.h"

namespace velk_cli {

// files: the remote tree as walked (modifiedNs: the remote time, -1 when
// not known); localTop: the folder they go into. Each removal is named on
// standard error.
void RemoveStalePartials(const std::string& localTop, const std::vector<TreeFile>& files);

// The note for a partial that is not resumed (path: the local file).
std::string StalePartialNote(const std::string& path);

}  // namespace velk_cli
