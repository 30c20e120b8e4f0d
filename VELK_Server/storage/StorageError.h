// What a storage operation ran into: what failed (the path as the client
// wrote it, or a name), and why: the system's error number, taken once
// where the failure was caught, or a refusal of the server's own. The
// default value is success. The command session alone words it for an
// answer (AnswerText).
#pragma once

#include <string>
#include <utility>

#include "storage/Disks.h"

namespace VELK_Server {

struct StorageError {
    std::wstring what;    // empty when the reason stands alone
    int number = 0;       // errno; 0 for a refusal of the server's own
    std::string refusal;  // that refusal

    explicit operator bool() const { return number != 0 || !refusal.empty(); }

    static StorageError Failed(const RemotePath& path, int number) { return {path.text, number, {}}; }
    static StorageError Refused(const RemotePath& path, std::string reason) {
        return {path.text, 0, std::move(reason)};
    }
};

}  // namespace VELK_Server
