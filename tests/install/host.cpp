// A host application as a user writes it: the public header and the
// library, nothing else.
#include <VELK_Cmd.h>

#include <cstdio>

int main() {
    VELK::CVELK_Cmd* client = VELK::CVELK_Cmd::Instance();
    client->getSpace(L"127.0.0.1", 1, L"", L"", L"D:\\");
    const bool clean = client->GetErrorNumber() == 0 && client->GetLoadState(1) == nullptr;
    VELK::CLSS record(L"127.0.0.1", 1, L"a", L"b", 1, false);
    VELK::CVELK_Cmd::Release(client);
    if (!clean || record.dataPort != 1) {
        std::puts("unexpected state");
        return 1;
    }
    std::puts("host ok");
    return 0;
}
