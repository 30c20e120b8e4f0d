// The texts a client must put on a command connection, written out here
// independently of the library's builder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fixtures/ScriptedPeer.h"
#include "xml/XmlEscape.h"

namespace velk_test {

using RADOZEZ::XmlEscaped;

// attributes: everything after head="null", e.g. cmdType="2" FileServer="..".
inline std::wstring RequestText(const std::wstring& attributes) {
    return L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           L"<request_command><command head=\"null\" " +
           attributes + L"/></request_command>\n";
}

struct LoginFields {
    std::wstring loginServer;
    std::wstring port = L"0";
    std::wstring sessionId;
    std::wstring user;
    std::wstring pwd;
    std::wstring winUser;
    std::wstring winUserPwd;
};

inline std::wstring LoginText(const LoginFields& f) {
    return RequestText(L"cmdType=\"-1\" LoginServer=\"" + XmlEscaped(f.loginServer) +
                       L"\" port=\"" + f.port + L"\" sessionId=\"" + XmlEscaped(f.sessionId) +
                       L"\" user=\"" + XmlEscaped(f.user) + L"\" pwd=\"" + XmlEscaped(f.pwd) +
                       L"\" winUser=\"" + XmlEscaped(f.winUser) + L"\" winUserPwd=\"" +
                       XmlEscaped(f.winUserPwd) + L"\"");
}

// The login of a client that never called logIn.
inline std::wstring DefaultLogin(const std::wstring& winUser = L"",
                                 const std::wstring& winUserPwd = L"") {
    LoginFields f;
    f.winUser = winUser;
    f.winUserPwd = winUserPwd;
    return LoginText(f);
}

// A one-attribute-pair request: cmdType, FileServer and source_path.
inline std::wstring PathRequest(int cmdType, const std::wstring& server, const std::wstring& path) {
    return RequestText(L"cmdType=\"" + std::to_wstring(cmdType) + L"\" FileServer=\"" +
                       XmlEscaped(server) + L"\" source_path=\"" + XmlEscaped(path) + L"\"");
}

}  // namespace velk_test
