// velk mount REMOTE MOUNTPOINT: a remote folder as a local one, for every
// program, through FUSE.
#pragma once

namespace CLI {
class App;
}

namespace velk_cli {

struct Context;

void AddMountCommand(CLI::App& app, Context& context);

}  // namespace velk_cli
