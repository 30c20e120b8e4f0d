// Constants of the data-connection conversation, shared by the library's
// worker and the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace VELK {

// First frame of every data connection; exactly 16 characters.
constexpr wchar_t kDataGreeting[] = L"VELK-DATA/1.0 ok";
static_assert(sizeof(kDataGreeting) / sizeof(wchar_t) == 17, "the greeting has 16 characters");
constexpr wchar_t kGreetingAccepted[] = L"OK";

// Direction frames, as the server reads them.
constexpr wchar_t kServerReceives[] = L"0";  // the client uploads
constexpr wchar_t kServerSends[] = L"1";     // the client downloads

// The folder window, offered by a server on folder grants only, behind the
// terminator of its "OK" (a library that does not know it reads "OK"):
// kWindowOffer and the window, the number of uploads announced ahead.
// With it, a folder upload announces with kServerReceivesWindowed and a
// folder download asks with kServerStreams (see the server's guide).
constexpr wchar_t kServerReceivesWindowed[] = L"2";
constexpr wchar_t kServerStreams[] = L"3";
constexpr wchar_t kWindowOffer[] = L"VELK-WINDOW ";
// A server offers 1 to kMaxFolderWindow; velk-server offers a download
// kFolderWindow, and an upload its share of the server's pool: up to
// kMaxFolderWindow, at least kFolderWindow while the pool holds that many.
constexpr int kFolderWindow = 256;
constexpr int kMaxFolderWindow = 1024;

// "OK", its terminator and the offer, as one frame's text.
std::wstring GreetingWithWindow(int window);
// The window a greeting's tail offers (what follows the "OK" frame's first
// terminator); 0 for none or one out of range.
int OfferedWindow(const std::wstring& tail);

// Bytes behind the announcement, offered by a server on single-file upload
// grants behind the terminator of the grant's answer (the port; a library
// that does not know it reads the port): kEagerOffer and the most bytes a
// file may have. With it, a file of 1 to that many bytes may be announced
// with kServerReceivesEager and its bytes sent at once, from 0, without
// waiting for the offset; the server then never resumes a partial for it.
constexpr wchar_t kServerReceivesEager[] = L"4";
constexpr wchar_t kEagerOffer[] = L"VELK-EAGER ";
constexpr int64_t kEagerBytes = 1 << 20;
constexpr int64_t kMaxEagerBytes = 16 << 20;

// A grant's answer with the offer behind the port's terminator.
std::wstring GrantWithEagerOffer(unsigned port, int64_t bytes);
// The bytes an answer's tail offers; 0 for none or one out of range.
int64_t OfferedEagerBytes(const std::wstring& tail);

// Two decimal numbers in one block's text, "A B": a streamed download's
// request (the size and offset of the local partial's trailer, -1 and 0
// for none) and the server's answer (the size, and where its bytes start).
std::string NumberPairText(int64_t first, int64_t second);
bool ParseNumberPair(const std::string& text, int64_t& first, int64_t& second);
// Where a streamed download starts: at what the partial holds when it was
// written for the file's present size, else at 0.
inline int64_t StreamStart(int64_t size, int64_t partialSize, int64_t partialHeld) {
    return partialSize == size && partialHeld > 0 && partialHeld < size ? partialHeld : 0;
}

constexpr size_t kBlockSize = 716800;  // 700 x 1024
constexpr size_t kControlBlockSize = 255;

constexpr char kSkipProcess[] = "ERROR,skip this process";
constexpr char kSkipNegativeSize[] = "ERROR,skip this prcess";

constexpr int kDataTimeoutSeconds = 30;

}  // namespace VELK
