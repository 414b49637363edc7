#pragma once

#include <cstdint>

namespace kesh {

class String;
class Time;

// A byte source. The typed operators read values in the encoding OutputStream writes;
// a short read leaves the rest of the variable as it was and is not reported
// (ReadBytesVerified is the form that reports one). One thread at a time.
class InputStream {
public:
    InputStream() = default;
    virtual ~InputStream() = default;

    // The number of bytes read; 0 at the end of the source.
    virtual uint64_t ReadBytes(void* data, uint64_t size) = 0;
    virtual bool SetReadLocation(uint64_t location) = 0;
    virtual uint64_t GetReadLocation() const = 0;
    virtual uint64_t GetTotalReadSize() const = 0;

    InputStream& operator>>(bool& value);
    InputStream& operator>>(uint8_t& value);
    InputStream& operator>>(uint16_t& value);
    InputStream& operator>>(uint32_t& value);
    InputStream& operator>>(uint64_t& value);
    InputStream& operator>>(int8_t& value);
    InputStream& operator>>(int16_t& value);
    InputStream& operator>>(int32_t& value);
    InputStream& operator>>(int64_t& value);
    InputStream& operator>>(float& value);
    InputStream& operator>>(double& value);

    bool ReadBytesVerified(void* data, uint64_t size);
    // One line, ended by a line feed or a carriage return and line feed, neither kept; a
    // lone carriage return stays in the line. False at the end of the source, with `line`
    // untouched. The bytes up to the first zero byte are taken as UTF-8, unchecked.
    bool ReadLine(String& line);
    bool SkipBytes(uint64_t count);
    // 0 when the read location is at or beyond the end.
    uint64_t GetNumRemainingBytes() const;

protected:
    InputStream(InputStream const&) = default;
    InputStream& operator=(InputStream const&) = default;
};

// A zero-terminated text. The end of the source before the zero is not reported: `text`
// then holds the bytes read so far.
InputStream& operator>>(InputStream& stream, String& text);
InputStream& operator>>(InputStream& stream, Time& time);

}  // namespace kesh
