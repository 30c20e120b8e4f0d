/*
 * Prints what a walk refused through ReportError, one line per finding and then a closing line,
 * and lets the return value tell the caller whether to stop.
 */
#include "commands/TreeChecks.h"

#include "view/ExitCodes.h"
#include "view/Messages.h"

namespace velk_cli {

const char kTargetLinksRefused[] = "nothing was fetched; what goes there would land where these links lead";

bool RefuseOutwardLinks(const std::string& local, const UploadTree& walk, const std::string& last) {
    if (walk.outwardLinks.empty()) return false;
    for (const std::string& link : walk.outwardLinks)
        ReportError(OneLine(local) + ": " + OneLine(link) + " leads outside the folder");
    ReportError(last);
    return true;
}

int ReportDryRunRefusals(const std::vector<std::string>& refused, const char* nothing) {
    if (refused.empty()) return 0;
    for (const std::string& line : refused) ReportError(line);
    const size_t count = refused.size();
    // Three refusals end in "3 files of the folder would fail; " and then the caller's text, one
    // in "1 file".
    ReportError("dry run: " + std::to_string(count) + (count == 1 ? " file" : " files") +
                " of the folder would fail; " + nothing);
    return kExitPartial;
}

}  // namespace velk_cli
