// Where an unfinished download lives, and what it already holds. It is
// kept beside its target under a name that says so, and renamed into place
// once complete, so that the final name only ever holds a whole file and a
// copy that was there before stays until the new one is complete.
//
// What a partly downloaded local file already holds, read from the resume
// trailer the library leaves after its announced end (48 bytes: two magic
// values, the announced size, the offset received, an MD5 digest of those).
// Only for the display: the library itself decides what to resume.
#pragma once

#include <cstdint>
#include <string>

namespace velk_cli {

struct PartialDownload {
    int64_t size = -1;    // the announced size of the file
    int64_t offset = -1;  // bytes already received
};

// Nothing (size -1) when the file is missing or does not end in a trailer
// that sits at the size it records.
PartialDownload ReadPartialDownload(const std::string& path);

// The staging name of a download into name: ".velk-part.<name>", or
// ".velk-part.#<hash of name>" when that would be longer than a name may be.
std::string StagingName(const std::string& name);

}  // namespace velk_cli
