/*
 * Carries a wide message with the place that raised a failure and, once SetCatchPlace has run, the
 * place that caught it. Copies are memberwise, while moves also empty the strings of the source.
 * what() is not overridden, so the message is reached through GetText or the message member.
 */
#include "support/UQ_Exception.h"

#include <utility>

namespace RADOZEZ {

UQ_Exception::UQ_Exception(std::wstring message, std::wstring file, std::wstring function,
                           int32_t line)
    : message(std::move(message)),
      file(std::move(file)),
      function(std::move(function)),
      line(line) {}

UQ_Exception::UQ_Exception(const UQ_Exception& other) = default;

UQ_Exception::UQ_Exception(UQ_Exception&& other) noexcept
    : std::exception(other),
      message(std::move(other.message)),
      file(std::move(other.file)),
      function(std::move(other.function)),
      line(other.line),
      catchFile(std::move(other.catchFile)),
      catchFunction(std::move(other.catchFunction)),
      catchLine(other.catchLine) {
    // A moved-from string is only "valid"; the source is promised empty.
    other.message.clear();
    other.file.clear();
    other.function.clear();
    other.catchFile.clear();
    other.catchFunction.clear();
}

UQ_Exception& UQ_Exception::operator=(const UQ_Exception& other) = default;

UQ_Exception& UQ_Exception::operator=(UQ_Exception&& other) noexcept {
    // Without this check a self-move would reach the clear calls below and lose all five strings.
    if (this == &other) return *this;
    std::exception::operator=(other);
    message = std::move(other.message);
    file = std::move(other.file);
    function = std::move(other.function);
    line = other.line;
    catchFile = std::move(other.catchFile);
    catchFunction = std::move(other.catchFunction);
    catchLine = other.catchLine;
    other.message.clear();
    other.file.clear();
    other.function.clear();
    other.catchFile.clear();
    other.catchFunction.clear();
    return *this;
}

UQ_Exception::~UQ_Exception() = default;

std::wstring UQ_Exception::GetText() const { return message + L'\n'; }

// A later call replaces an earlier catching place; the raising place is untouched.
void UQ_Exception::SetCatchPlace(std::wstring file, std::wstring function, int32_t line) {
    catchFile = std::move(file);
    catchFunction = std::move(function);
    catchLine = line;
}

}  // namespace RADOZEZ
