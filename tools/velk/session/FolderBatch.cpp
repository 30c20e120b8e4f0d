#include "session/FolderBatch.h"

#include <cwctype>
#include <map>

#include "protocol/FolderTree.h"
#include "xml/XmlEscape.h"

namespace velk_cli {

namespace {

struct Node {
    std::map<std::wstring, Node> children;
};

std::vector<std::wstring> Components(const std::wstring& path, size_t from) {
    std::vector<std::wstring> parts;
    std::wstring part;
    for (size_t i = from; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == L'\\' || path[i] == L'/') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part.push_back(path[i]);
        }
    }
    return parts;
}

void AppendChildren(const Node& node, std::wstring& out) {
    for (const auto& [name, child] : node.children) {
        out += L"<Folder " + std::wstring(VELK::kFolderTreeName) + L"=\"" + RADOZEZ::XmlEscaped(name) + L"\"";
        if (child.children.empty()) {
            out += L"/>";
            continue;
        }
        out += L">";
        AppendChildren(child, out);
        out += L"</Folder>";
    }
}

bool HasDisk(const std::wstring& path) { return path.size() >= 2 && path[1] == L':' && std::iswalpha(path[0]); }

}  // namespace

std::vector<FolderBatch> FolderBatches(const std::vector<std::wstring>& folders) {
    std::vector<FolderBatch> batches;
    std::map<wchar_t, size_t> byDisk;  // the batch of each disk
    std::vector<std::vector<std::vector<std::wstring>>> parts;  // per batch, per path
    for (size_t i = 0; i < folders.size(); ++i) {
        const std::wstring& path = folders[i];
        if (!HasDisk(path)) {
            batches.push_back({VELK::FolderTreeDocument(path), {i}});
            parts.emplace_back();
            continue;
        }
        const wchar_t disk = static_cast<wchar_t>(std::towupper(path[0]));
        auto [at, added] = byDisk.emplace(disk, batches.size());
        if (added) {
            batches.emplace_back();
            parts.emplace_back();
        }
        batches[at->second].paths.push_back(i);
        parts[at->second].push_back(Components(path, 2));
    }
    for (const auto& [disk, b] : byDisk) {
        const std::vector<std::vector<std::wstring>>& paths = parts[b];
        // The folders every path runs through.
        size_t common = paths[0].size();
        for (const std::vector<std::wstring>& p : paths) {
            size_t k = 0;
            while (k < common && k < p.size() && p[k] == paths[0][k]) ++k;
            common = k;
        }
        std::wstring root = std::wstring(1, disk) + L":\\";
        for (size_t k = 0; k < common; ++k) root += (k ? L"\\" : L"") + paths[0][k];
        Node top;
        for (const std::vector<std::wstring>& p : paths) {
            Node* at = &top;
            for (size_t k = common; k < p.size(); ++k) at = &at->children[p[k]];
        }
        std::wstring& document = batches[b].document;
        document = L"<" + std::wstring(VELK::kFolderTreeRoot) + L" " + VELK::kFolderTreeName + L"=\"" +
                   RADOZEZ::XmlEscaped(root) + L"\"";
        if (top.children.empty()) {
            document += L"/>";
            continue;
        }
        document += L">";
        AppendChildren(top, document);
        document += L"</" + std::wstring(VELK::kFolderTreeRoot) + L">";
    }
    return batches;
}

}  // namespace velk_cli
