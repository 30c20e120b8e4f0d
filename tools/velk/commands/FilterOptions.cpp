/*
 * Gathers filter rules from the command line and turns them into a PathFilter. The four options
 * append to one shared list while CLI11 parses, and BuildFilter then replays that list in the same
 * order. The order matters because the first rule that matches an entry decides.
 */
#include "commands/FilterOptions.h"

#include <CLI/CLI.hpp>

#include "view/Messages.h"

namespace velk_cli {

const char* const kFilterHelp =
    "\nFilters (rsync's rules): --exclude and --include take a pattern, --exclude-from and --include-from\n"
    "a file of them (one a line; blank lines and lines beginning with # or ; are skipped). The first\n"
    "rule that matches an entry decides; an entry no rule matches goes. A pattern with a leading / is\n"
    "anchored to the top of the tree (the folder itself), one with another / or ** is matched against\n"
    "the end of the path, any other against the name alone. A trailing / matches folders only. *\n"
    "and ? do not match /, ** does; [...] is a class. A folder left out is not walked. With\n"
    "--delete, sync never removes what a filter hides.\n";

// The option callbacks hold a reference to options and write to it during parsing, after this
// function has returned, so options must outlive the parse.
void AddFilterOptions(CLI::App* command, FilterOptions& options) {
    // Parsed one by one, so that the rules keep the order of the command line.
    auto add = [command, &options](const char* name, PathFilter::Kind kind, bool fromFile, const char* help) {
        // With "--include a --exclude b --include c", given ends up as a, b, c. Callbacks run
        // after the parse would group the values by option and lose that interleaving.
        command
            ->add_option_function<std::string>(
                name, [&options, kind, fromFile](const std::string& text) { options.given.push_back({kind, fromFile, text}); },
                help)
            ->trigger_on_parse()
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->type_name(fromFile ? "FILE" : "PATTERN");
    };
    add("--exclude", PathFilter::Kind::Exclude, false, "Leave out what matches PATTERN (may be given again)");
    add("--include", PathFilter::Kind::Include, false, "Move what matches PATTERN, whatever a later rule says");
    add("--exclude-from", PathFilter::Kind::Exclude, true, "--exclude each pattern of FILE");
    add("--include-from", PathFilter::Kind::Include, true, "--include each pattern of FILE");
}

// Stops at the first rule that fails; filter then already holds the rules before it, so a caller
// must not use it after false.
bool BuildFilter(const FilterOptions& options, PathFilter& filter) {
    for (const FilterOptions::Given& g : options.given) {
        if (!g.fromFile) {
            if (filter.Add(g.kind, g.text)) continue;
            ReportError(std::string(g.kind == PathFilter::Kind::Exclude ? "--exclude" : "--include") +
                        ": a pattern of " + std::to_string(g.text.size()) + " bytes, longer than any path (" +
                        std::to_string(PathFilter::kMaxPattern) + "); nothing was moved");
            return false;
        }
        std::string reason;
        if (!filter.AddFile(g.kind, g.text, reason)) {
            ReportError(OneLine(g.text) + ": cannot read the filter file (" + reason + "); nothing was moved");
            return false;
        }
    }
    return true;
}

}  // namespace velk_cli
