// Constants of the data-connection conversation, shared by the library's
// worker and the server.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VELK {

// First frame of every data connection; exactly 16 characters.
constexpr wchar_t kDataGreeting[] = L"VELK-DATA/1.0 ok";
static_assert(sizeof(kDataGreeting) / sizeof(wchar_t) == 17, "the greeting has 16 characters");
constexpr wchar_t kGreetingAccepted[] = L"OK";

// Direction frames, as the server reads them.
constexpr wchar_t kServerReceives[] = L"0";  // the client uploads
constexpr wchar_t kServerSends[] = L"1";     // the client downloads

constexpr size_t kBlockSize = 716800;  // 700 x 1024
constexpr size_t kControlBlockSize = 255;

constexpr char kSkipProcess[] = "ERROR,skip this process";
constexpr char kSkipNegativeSize[] = "ERROR,skip this prcess";

constexpr int kDataTimeoutSeconds = 30;

}  // namespace VELK
