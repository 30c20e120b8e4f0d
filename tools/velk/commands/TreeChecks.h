// What a tree's walk found that a transfer refuses, said the same way by
// the real run and by its dry run, so that both end alike.
#pragma once

#include <string>
#include <vector>

#include "localtree/LocalTree.h"

namespace velk_cli {

// Links of the walked tree that lead outside it: each named on a line of
// its own, then why nothing moves (last). True when there were any.
bool RefuseOutwardLinks(const std::string& local, const UploadTree& walk, const std::string& last);
// The last line when such links are in a download's local target: what is
// fetched through them would land outside it.
extern const char kTargetLinksRefused[];

// A dry run's refusals (each a whole message, as the transfer names them):
// said, and counted. The partial tree's status when there were any, else 0.
int ReportDryRunRefusals(const std::vector<std::string>& refused, const char* nothing);

}  // namespace velk_cli
