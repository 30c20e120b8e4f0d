#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace RADOZEZ {

// The base library's exception: a wide message with the place that raised
// it and the place that caught and logged it.
class UQ_Exception : public std::exception {
public:
    UQ_Exception(std::wstring message, std::wstring file, std::wstring function, int32_t line);
    UQ_Exception(const UQ_Exception& other);
    UQ_Exception(UQ_Exception&& other) noexcept;
    UQ_Exception& operator=(const UQ_Exception& other);
    UQ_Exception& operator=(UQ_Exception&& other) noexcept;
    ~UQ_Exception() override;

    // message followed by one line feed.
    std::wstring GetText() const;
    void SetCatchPlace(std::wstring file, std::wstring function, int32_t line);

    std::wstring message;
    std::wstring file;
    std::wstring function;
    int32_t line;
    std::wstring catchFile;
    std::wstring catchFunction;
    int32_t catchLine = 0;
};

}  // namespace RADOZEZ
