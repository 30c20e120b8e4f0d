// The server's own small files (its configuration, its users file), read so
// that no path can hang or flood it: a FIFO, a device or a folder put in
// their place is refused at once, and so is a file beyond its size cap.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace VELK_Server {

// Reads the whole of path into text when it is a regular file (a link is
// followed) of at most maxBytes. status (when given) receives the opened
// file's own status, so that its identity matches what was read. False
// with the reason, which names what the path is.
bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string& text,
                     std::string& error, struct stat* status = nullptr);

}  // namespace VELK_Server
