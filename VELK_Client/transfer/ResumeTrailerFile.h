// The resume trailer at the end of a partly downloaded local file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/ResumeTrailer.h"

class ACE_FILE_IO;

namespace VELK {

// A small owning byte buffer, zero-filled.
class CByteBuffer {
public:
    explicit CByteBuffer(size_t size);
    ~CByteBuffer();
    CByteBuffer(const CByteBuffer&) = delete;
    CByteBuffer& operator=(const CByteBuffer&) = delete;

    unsigned char* m_ptr;
    size_t m_size;
};

// File forms; every failure is swallowed. Read positions the file at the
// offset it returns.
void ReadResumeTrailer(ACE_FILE_IO& file, int64_t size, int64_t& offset);
void WriteResumeTrailer(ACE_FILE_IO& file, int64_t size, int64_t offset);
// True when the file is a partial download: it ends in a valid trailer that
// sits at the size it records, with an offset below that size.
bool HoldsResumeTrailer(ACE_FILE_IO& file);
// The size and held bytes that the trailer of the file at a native path
// records, read without opening it for writing; -1 and 0 when it holds
// none (or does not exist).
void PeekResumeTrailer(const std::string& nativePath, int64_t& size, int64_t& held);

}  // namespace VELK
