#include "CommandContext.h"

#include <cstdio>
#include <cwctype>

#include "ClientHandle.h"
#include "Messages.h"
#include "VELK_Cmd.h"
#include "WideText.h"

namespace velk_cli {

int Connect(Context& context, ClientHandle& client, Connection& connection) {
    std::string error;
    if (!ResolveConnection(context.connection, connection, error)) {
        ReportError(error);
        return 2;
    }
    LogIn(*client, connection);
    return 0;
}

bool RemotePath(const std::string& text, std::wstring& out) {
    bool ok = true;
    out = FromUtf8(text, &ok);
    if (!ok) {
        ReportError("the remote path is not valid UTF-8: " + OneLine(text));
        return false;
    }
    for (wchar_t& c : out)
        if (c == L'/') c = L'\\';
    // An unquoted D:\docs reaches us as D:docs (the shell ate the
    // backslash); such a drive-relative path is no path on the server.
    if (out.size() >= 3 && out[1] == L':' && out[2] != L'\\' && std::iswalpha(out[0])) {
        ReportError("\"" + OneLine(text) + "\" is not a full remote path; quote backslashes ('D:\\docs') "
                    "or write D:/docs");
        return false;
    }
    return true;
}

bool LocalPath(const std::string& text, std::wstring& out) {
    bool ok = true;
    out = FromUtf8(text, &ok);
    if (!ok) {
        // The library turns wide paths into UTF-8; other bytes cannot travel.
        ReportError("the local path is not valid UTF-8: " + OneLine(text));
        return false;
    }
    return true;
}

int LibraryFailure(VELK::CVELK_Cmd& client) {
    ReportLibraryError(client.GetLastError1(), client.GetErrorNumber());
    return 1;
}

void Print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace velk_cli
