// The exported client object: lifetime, error state and accessors. The
// command members live beside it (listings, file management, single-file
// and folder transfers).
#include "VELK_Cmd.h"

#include <ace/Init_ACE.h>

#include <algorithm>

#include "channel/CmdChannel.h"
#include "proxy/ProxySetting.h"
#include "support/FaultTranslation.h"
#include "support/TeardownLog.h"
#include "transfer/VELK_DTP.h"
#include "xml/UQXmlDocument.h"

namespace VELK {

namespace {

constexpr int kCommandTimeoutSeconds = 30;

// The library keeps ACE initialised for as long as it is loaded: the
// ACE::fini of Release must never tear ACE down under a worker that is still
// starting or running, nor under the host's own use of ACE. The shared
// library is linked nodelete, so this reference is never given back.
struct AceReference {
    AceReference() { ACE::init(); }
};
const AceReference aceReference;

}  // namespace

CVELK_Cmd* CVELK_Cmd::Instance() {
    ACE::init();
    RADOZEZ::InstallSimpleTranslator();
    RADOZEZ::EnsureXmlInitialised();
    return new CVELK_Cmd();
}

void CVELK_Cmd::Release(CVELK_Cmd* p) {
    static constexpr RADOZEZ::TeardownPlace kPlace{"VELK_Cmd.cpp", "VELK::CVELK_Cmd::Release",
                                                    60};
    RADOZEZ::GuardTeardown(kPlace, [p] {
        RADOZEZ::InstallTeardownTranslators();
        delete p;
        ACE::fini();
    });
}

CVELK_Cmd::CVELK_Cmd()
    : channel(std::make_unique<CCmdChannel>(kCommandTimeoutSeconds)),
      transfers(std::make_unique<CVELK_DTP>()),
      lastErrorNumber(0),
      dataPort(0) {}

CVELK_Cmd::CVELK_Cmd(const CVELK_Cmd& other)
    : channel(std::make_unique<CCmdChannel>(*other.channel)),
      transfers(std::make_unique<CVELK_DTP>(*other.transfers)),
      lastErrorText(other.lastErrorText),
      lastErrorNumber(other.lastErrorNumber),
      dataPort(other.dataPort) {}

CVELK_Cmd& CVELK_Cmd::operator=(const CVELK_Cmd& other) {
    if (this == &other) return *this;
    *channel = *other.channel;
    *transfers = *other.transfers;
    lastErrorText = other.lastErrorText;
    lastErrorNumber = other.lastErrorNumber;
    dataPort = other.dataPort;
    return *this;
}

// Members go in reverse order of declaration: the error text, then the
// transfers (cancelling this object's workers), then the channel (closing
// every command connection).
CVELK_Cmd::~CVELK_Cmd() = default;

void CVELK_Cmd::logIn(const std::wstring& loginServer, int port,
                      const std::wstring& proxySetting, const std::wstring& sessionId,
                      const std::wstring& user, const std::wstring& pwd) {
    lastErrorText.clear();
    lastErrorNumber = 0;
    ReplaceGlobalProxySetting(proxySetting);
    channel->SetLoginInfo(loginServer, port, proxySetting, sessionId, user, pwd);
}

long CVELK_Cmd::GetLastError(wchar_t*& out) {
    const size_t length = lastErrorText.size();
    out = new wchar_t[length + 1]();
    std::copy(lastErrorText.begin(), lastErrorText.end(), out);
    return lastErrorNumber;
}

std::wstring CVELK_Cmd::GetLastError1() { return lastErrorText; }

long CVELK_Cmd::GetErrorNumber() { return lastErrorNumber; }

long CVELK_Cmd::GetDataPort() { return dataPort; }

const CLSS* CVELK_Cmd::GetLoadState(long task) { return transfers->FindTask(task); }

}  // namespace VELK
