// --exclude, --include, --exclude-from and --include-from of the tree
// commands (put -r, get -r, sync), kept in the order they were given.
#pragma once

#include <string>
#include <vector>

#include "filters/PathFilter.h"

namespace CLI {
class App;
}

namespace velk_cli {

struct FilterOptions {
    struct Given {
        PathFilter::Kind kind;
        bool fromFile;
        std::string text;  // a pattern, or a file's path
    };
    std::vector<Given> given;  // in command-line order: the first match wins
};

void AddFilterOptions(CLI::App* command, FilterOptions& options);

// The filter the options give; false after saying which file cannot be
// read (before anything moves).
bool BuildFilter(const FilterOptions& options, PathFilter& filter);

// The help's paragraph on the rules.
extern const char* const kFilterHelp;

}  // namespace velk_cli
