// Translation of machine faults, invalid parameters and pure virtual calls
// into thrown values. This platform has no structured exceptions or runtime
// hooks for them: the installers do nothing and machine faults are left to
// the platform. The message building is real and used by the translators.
#pragma once

#include <cstdint>
#include <string>

namespace RADOZEZ {

// Wide text thrown by the simple translator.
extern const wchar_t* const kSimpleFaultText;  // "check an system error or special error."

// Name of a structured exception code ("EXCEPTION_ACCESS_VIOLATION", ...).
const wchar_t* FaultCodeName(uint32_t code);
// "NAME\n address:\t0x........ code:\t\tCODE".
std::wstring FaultMessage(uint32_t code, uint64_t address);
// "Expression: ..." (cut to 599 characters) or "call function error.".
std::wstring InvalidParameterMessage(const wchar_t* expression);
extern const wchar_t* const kPurecallText;  // "In _purecall_handler."

// The translators throw; callers on platforms with the hooks pass them on.
[[noreturn]] void SimpleSeTranslator(uint32_t code, uint64_t address);
[[noreturn]] void SeTranslator(uint32_t code, uint64_t address);
[[noreturn]] void InvalidParameterHandler(const wchar_t* expression);
[[noreturn]] void PurecallHandler();

// Installers: no-ops here.
void InstallSimpleTranslator();
void InstallTeardownTranslators();

}  // namespace RADOZEZ
