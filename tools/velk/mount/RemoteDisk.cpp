#include "mount/RemoteDisk.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <cwctype>
#include <optional>
#include <thread>

#include "view/Listing.h"
#include "session/RemoteNames.h"
#include "engine/TaskWatch.h"
#include "VELK_Cmd.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

bool Has(const std::wstring& text, const wchar_t* part) { return text.find(part) != std::wstring::npos; }

}  // namespace

bool PauseBeforeRetry(int attempt, std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto pause = std::chrono::milliseconds(100 << std::min(attempt, 4));
    if (now + pause > deadline) pause = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(pause);
    return true;
}

RemoteDisk::RemoteDisk(VELK::CVELK_Cmd& client, const Connection& connection, std::wstring root,
                       std::chrono::seconds ioTimeout)
    : client_(client), c_(connection), ownSession_(connection.session.empty()), root_(NormaliseRemote(root)),
      ioTimeout_(ioTimeout) {
    if (root_.size() == 2 && root_[1] == L':') root_ += L'\\';
    NewSession();
}

void RemoteDisk::NewSession() {
    if (!ownSession_) return;
    unsigned char bytes[12] = {};
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(bytes), sizeof bytes);
    std::wstring text = L"velk-mount-";
    for (unsigned char b : bytes) {
        wchar_t hex[3];
        std::swprintf(hex, 3, L"%02x", b);
        text += hex;
    }
    std::lock_guard<std::mutex> hold(lock_);
    c_.session = text;
    LogIn(client_, c_);
}

std::wstring RemoteDisk::RemoteOf(const std::string& localPath) const {
    std::wstring path = root_;
    std::wstring rest = FromUtf8(localPath);
    size_t at = 0;
    while (at < rest.size()) {
        size_t end = rest.find(L'/', at);
        if (end == std::wstring::npos) end = rest.size();
        if (end > at) path = RemoteJoin(path, rest.substr(at, end - at));
        at = end + 1;
    }
    return path;
}

int RemoteDisk::ErrnoOf(const std::wstring& text, long number) {
    if (VELK::IsConnectionFailure(number)) return EIO;
    if (Has(text, L"no such file")) return ENOENT;
    if (Has(text, L"not a folder")) return ENOTDIR;
    if (Has(text, L"it is a folder")) return EISDIR;
    if (Has(text, L"already exists")) return EEXIST;
    if (Has(text, L"not empty")) return ENOTEMPTY;
    if (Has(text, L"read-only")) return EROFS;
    if (Has(text, L"permission denied") || Has(text, L"is not open to")) return EACCES;
    if (Has(text, L"no space left") || Has(text, L"not enough free space")) return ENOSPC;
    if (Has(text, L"too long")) return ENAMETOOLONG;
    if (Has(text, L"in progress")) return EBUSY;  // another upload of the file holds it
    if (Has(text, L"not allowed") || Has(text, L"outside its disk")) return EPERM;
    return EIO;
}

template <typename Call>
int RemoteDisk::Retrying(Call call) {
    const auto deadline = std::chrono::steady_clock::now() + ioTimeout_;
    std::unique_lock<std::mutex> hold(lock_);
    for (int attempt = 0;; ++attempt) {
        if (call() == 0 && client_.GetErrorNumber() == 0) return 0;
        const long number = client_.GetErrorNumber();
        if (!VELK::IsConnectionFailure(number)) return -ErrnoOf(client_.GetLastError1(), number);
        hold.unlock();
        const bool again = PauseBeforeRetry(attempt, deadline);
        hold.lock();
        if (!again) return -EIO;
    }
}

int RemoteDisk::List(const std::wstring& folder, std::vector<RemoteItem>& out) {
    out.clear();
    std::vector<RemoteItem> found;
    int rc = Retrying([&] {
        found.clear();
        for (bool folders : {true, false}) {
            const std::wstring answer = folders ? Calls().ListFolders(folder) : Calls().ListFiles(folder);
            if (client_.GetErrorNumber() != 0) return -1;
            if (answer.empty()) continue;
            std::optional<std::vector<ListingEntry>> entries = ParseListing(std::wstring_view(answer));
            if (!entries) return -1;
            for (const ListingEntry& e : *entries) {
                RemoteItem item;
                item.name = FromUtf8(e.name);
                item.folder = folders;
                item.size = folders ? 0 : std::max<int64_t>(e.size, 0);
                item.modified = e.modifiedEpoch;
                found.push_back(std::move(item));
            }
        }
        return 0;
    });
    if (rc == 0) out = std::move(found);
    return rc;
}

int RemoteDisk::MakeFolder(const std::wstring& path) {
    return Retrying([&] { return Calls().MakeFolder(path); });
}

int RemoteDisk::RemoveFolder(const std::wstring& path) {
    return Retrying([&] { return Calls().RemoveFolder(path); });
}

int RemoteDisk::DeleteFile(const std::wstring& path) {
    return Retrying([&] { return Calls().DeleteFile(path); });
}

int RemoteDisk::Rename(const std::wstring& from, const std::wstring& to) {
    return Retrying([&] { return Calls().Rename(from, to, false); });
}

int RemoteDisk::Space(int64_t& freeBytes, int64_t& totalBytes) {
    freeBytes = totalBytes = -1;
    std::wstring answer;
    int rc = Retrying([&] {
        answer = Calls().ListDisks();
        return client_.GetErrorNumber() == 0 ? 0 : -1;
    });
    if (rc != 0) return rc;
    std::optional<std::vector<ListingEntry>> disks = ParseListing(std::wstring_view(answer));
    if (!disks || root_.empty()) return -EIO;
    const wint_t letter = std::towupper(static_cast<wint_t>(root_[0]));
    for (const ListingEntry& d : *disks) {
        if (d.name.empty() || std::towupper(static_cast<wint_t>(static_cast<unsigned char>(d.name[0]))) != letter) continue;
        freeBytes = d.free;
        totalBytes = d.size;
        return 0;
    }
    return -ENOENT;
}

int RemoteDisk::StartDownload(const std::wstring& remote, const std::string& folder, const std::string& name,
                              const VELK::CLSS*& record) {
    record = nullptr;
    int task = 0;
    int rc = Retrying([&] {
        return Calls().StartDownload(remote, FromUtf8(folder), FromUtf8(name), task);
    });
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> hold(lock_);
    record = client_.GetLoadState(task);
    return record ? 0 : -EIO;
}

int RemoteDisk::StartUpload(const std::string& local, const std::wstring& remote, const VELK::CLSS*& record) {
    record = nullptr;
    int task = 0;
    int rc = Retrying([&] {
        return Calls().StartUpload(FromUtf8(local), remote, task);
    });
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> hold(lock_);
    record = client_.GetLoadState(task);
    return record ? 0 : -EIO;
}

}  // namespace velk_cli
