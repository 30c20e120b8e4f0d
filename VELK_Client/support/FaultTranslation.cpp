/*
 * Builds the texts for machine faults, invalid parameters and pure virtual calls, and throws them.
 * The simple translator throws a bare wide text, while the others wrap their message in a
 * UQ_Exception. The installers are empty, so nothing here hooks the translators into the runtime.
 */
#include "support/FaultTranslation.h"

#include <cstdio>

#include "support/UQ_Exception.h"

namespace RADOZEZ {

const wchar_t* const kSimpleFaultText = L"check an system error or special error.";
const wchar_t* const kPurecallText = L"In _purecall_handler.";

namespace {

// The Windows runtime formats into 600 wide characters and cuts there.
constexpr size_t kMessageLimit = 599;

struct CodeName {
    uint32_t code;
    const wchar_t* name;
};

// Searched from top to bottom by exact value. The first three entries and the last are not fault
// codes on Windows but filter results and a parameter limit, so code 0 gives
// EXCEPTION_CONTINUE_SEARCH and not the fallback text.
constexpr CodeName kCodeNames[] = {
    {0x00000000u, L"EXCEPTION_CONTINUE_SEARCH"},
    {0x00000001u, L"EXCEPTION_EXECUTE_HANDLER"},
    {0x0000000Fu, L"EXCEPTION_MAXIMUM_PARAMETERS"},
    {0x80000001u, L"EXCEPTION_GUARD_PAGE"},
    {0x80000002u, L"EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0x80000003u, L"EXCEPTION_BREAKPOINT"},
    {0x80000004u, L"EXCEPTION_SINGLE_STEP"},
    {0xC0000005u, L"EXCEPTION_ACCESS_VIOLATION"},
    {0xC0000006u, L"EXCEPTION_IN_PAGE_ERROR"},
    {0xC0000008u, L"EXCEPTION_INVALID_HANDLE"},
    {0xC000001Du, L"EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000025u, L"EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC0000026u, L"EXCEPTION_INVALID_DISPOSITION"},
    {0xC000008Cu, L"EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008Du, L"EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xC000008Eu, L"EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC000008Fu, L"EXCEPTION_FLT_INEXACT_RESULT"},
    {0xC0000090u, L"EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000091u, L"EXCEPTION_FLT_OVERFLOW"},
    {0xC0000092u, L"EXCEPTION_FLT_STACK_CHECK"},
    {0xC0000093u, L"EXCEPTION_FLT_UNDERFLOW"},
    {0xC0000094u, L"EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095u, L"EXCEPTION_INT_OVERFLOW"},
    {0xC0000096u, L"EXCEPTION_PRIV_INSTRUCTION"},
    {0xC00000FDu, L"EXCEPTION_STACK_OVERFLOW"},
    {0xFFFFFFFFu, L"EXCEPTION_CONTINUE_EXECUTION"},
};

// Copies one char to one wide character without decoding, which is right for ASCII only.
// FaultMessage passes it just digits, tabs and plain letters.
std::wstring Widen(const char* ascii) {
    std::wstring out;
    for (; *ascii; ++ascii) out.push_back(static_cast<wchar_t>(*ascii));
    return out;
}

}  // namespace

const wchar_t* FaultCodeName(uint32_t code) {
    for (const auto& entry : kCodeNames) {
        if (entry.code == code) return entry.name;
    }
    return L"unspecified Structed exception.";
}

std::wstring FaultMessage(uint32_t code, uint64_t address) {
    // The address always as 0x and eight digits (C's %#010x would drop the
    // 0x for zero).
    char numbers[64];
    // The address keeps its low 32 bits only: 0x7F0012345678 is shown as 0x12345678. The code is
    // printed in decimal, so 0xC0000005 appears as 3221225477. The longest result is 28
    // characters, well within the buffer.
    std::snprintf(numbers, sizeof numbers, "0x%08x code:\t\t%lu",
                  static_cast<unsigned>(address & 0xFFFFFFFFu), static_cast<unsigned long>(code));
    std::wstring text = FaultCodeName(code);
    text += L"\n address:\t";
    text += Widen(numbers);
    if (text.size() > kMessageLimit) text.resize(kMessageLimit);
    return text;
}

std::wstring InvalidParameterMessage(const wchar_t* expression) {
    if (!expression) return L"call function error.";
    std::wstring text = L"Expression: ";
    text += expression;
    // The prefix takes 12 of the 599 characters, which leaves 587 for the expression.
    if (text.size() > kMessageLimit) text.resize(kMessageLimit);
    return text;
}

// Throws the pointer itself, which RaisedFailure catches as const wchar_t* and files under
// kWideText. The text is a literal, so the pointer stays valid after the stack unwinds.
void SimpleSeTranslator(uint32_t, uint64_t) { throw kSimpleFaultText; }

void SeTranslator(uint32_t code, uint64_t address) {
    throw UQ_Exception(FaultMessage(code, address), L"", L"", 0);
}

void InvalidParameterHandler(const wchar_t* expression) {
    throw UQ_Exception(InvalidParameterMessage(expression), L"", L"", 0);
}

void PurecallHandler() { throw UQ_Exception(kPurecallText, L"", L"", 0); }

// Machine faults are left to the platform here: POSIX has no structured
// exceptions and its runtime no hooks for invalid parameters or pure calls.
void InstallSimpleTranslator() {}

void InstallTeardownTranslators() {}

}  // namespace RADOZEZ
