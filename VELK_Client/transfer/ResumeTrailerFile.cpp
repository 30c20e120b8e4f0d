/*
 * Stores and finds a record of kTrailerSize bytes that sits directly behind the data of a partly
 * downloaded file and holds the offset to resume at. Each function works through a zero-filled
 * CByteBuffer and leaves the byte layout to the encode and decode calls. Exceptions do not reach
 * the caller: a failed read gives offset 0, a failed write gives no sign, and the test answers
 * false.
 */
#include "transfer/ResumeTrailerFile.h"

#include <ace/ACE.h>
#include <ace/FILE_IO.h>

#include <new>
#include <stdexcept>

namespace VELK {

namespace {

void RequireStorage(const CByteBuffer& buffer) {
    if (buffer.m_ptr == nullptr) {
        throw std::runtime_error(
            "catch an exception: std::runtime_error, because m_ptr != 0 not established");
    }
}

}  // namespace

CByteBuffer::CByteBuffer(size_t size) : m_ptr(nullptr), m_size(size) {
    if (size == 0) {
        throw std::invalid_argument(
            "catch an exception: std::invalid_argument, because ( m_size = size ) > 0 && "
            "m_ptr == 0 not established");
    }
    // The nothrow form makes the null test below meaningful, and the trailing () zeroes the bytes.
    m_ptr = new (std::nothrow) unsigned char[size]();
    if (m_ptr == nullptr) {
        throw std::runtime_error(
            "catch an exception: std::exception, because (m_ptr = new _Elem[m_size]) != 0 not "
            "established");
    }
}

CByteBuffer::~CByteBuffer() { delete[] m_ptr; }

void ReadResumeTrailer(ACE_FILE_IO& file, int64_t size, int64_t& offset) {
    offset = 0;
    try {
        CByteBuffer buffer(kTrailerSize);
        RequireStorage(buffer);
        if (size >= 0 && file.seek(static_cast<ACE_OFF_T>(size), SEEK_SET) >= 0) {
            size_t got = 0;
            ACE::read_n(file.get_handle(), buffer.m_ptr, buffer.m_size, &got);
            int64_t found = 0;
            if (got == kTrailerSize && DecodeTrailer(buffer.m_ptr, size, found)) offset = found;
        }
        // Runs for a missing or rejected trailer too; offset is still 0 then, so the file is put
        // at its beginning.
        file.seek(static_cast<ACE_OFF_T>(offset), SEEK_SET);
    } catch (...) {
    }
}

void WriteResumeTrailer(ACE_FILE_IO& file, int64_t size, int64_t offset) {
    try {
        CByteBuffer buffer(kTrailerSize);
        RequireStorage(buffer);
        if (!EncodeTrailer(size, offset, buffer.m_ptr)) return;
        // Taken before the seek to size and restored afterwards, so that the caller's position
        // survives the write.
        const ACE_OFF_T position = file.tell();
        if (position < 0) return;
        if (file.seek(static_cast<ACE_OFF_T>(size), SEEK_SET) >= 0) {
            ACE::write_n(file.get_handle(), buffer.m_ptr, buffer.m_size);
        }
        file.seek(position, SEEK_SET);
    } catch (...) {
    }
}

bool HoldsResumeTrailer(ACE_FILE_IO& file) {
    try {
        const ACE_OFF_T end = file.seek(0, SEEK_END);
        // Also catches a failed seek, which gives -1.
        if (end < static_cast<ACE_OFF_T>(kTrailerSize)) return false;
        CByteBuffer buffer(kTrailerSize);
        RequireStorage(buffer);
        if (file.seek(end - static_cast<ACE_OFF_T>(kTrailerSize), SEEK_SET) < 0) return false;
        size_t got = 0;
        ACE::read_n(file.get_handle(), buffer.m_ptr, buffer.m_size, &got);
        if (got != kTrailerSize) return false;
        int64_t storedSize = 0;
        int64_t offset = 0;
        if (!DecodeTrailerFields(buffer.m_ptr, storedSize, offset)) return false;
        // With 1000 bytes in front of the trailer, storedSize must be 1000; an offset of 400
        // passes, 1000 does not.
        return storedSize == static_cast<int64_t>(end) - static_cast<int64_t>(kTrailerSize) &&
               offset >= 0 && offset < storedSize;
    } catch (...) {
        return false;
    }
}

}  // namespace VELK
