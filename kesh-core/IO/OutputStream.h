#pragma once

#include <cstdint>

namespace kesh {

class String;
class Time;

// A byte sink. The typed operators write each value in little-endian byte order with no
// tag, length or padding (a text as its bytes and a terminating zero); a derived stream may
// override them, as the textual stream does to write text. Typed writes ignore short
// writes; WriteBytesVerified is the form that reports one. One thread at a time.
class OutputStream {
public:
    OutputStream() = default;
    virtual ~OutputStream() = default;

    virtual OutputStream& operator<<(bool value);
    virtual OutputStream& operator<<(uint8_t value);
    virtual OutputStream& operator<<(uint16_t value);
    virtual OutputStream& operator<<(uint32_t value);
    virtual OutputStream& operator<<(uint64_t value);
    virtual OutputStream& operator<<(int8_t value);
    virtual OutputStream& operator<<(int16_t value);
    virtual OutputStream& operator<<(int32_t value);
    virtual OutputStream& operator<<(int64_t value);
    virtual OutputStream& operator<<(float value);
    virtual OutputStream& operator<<(double value);
    // The bytes and the terminating zero; a null pointer writes the empty text.
    virtual OutputStream& operator<<(char const* text);
    // The number of bytes written.
    virtual uint64_t WriteBytes(void const* data, uint64_t size) = 0;
    virtual void Flush() {}
    virtual bool SetWriteLocation(uint64_t location) = 0;
    virtual uint64_t GetWriteLocation() const = 0;

    bool WriteBytesVerified(void const* data, uint64_t size);
    // Writes at `location` and returns to the current location. On failure the write
    // location is left where the failure happened.
    bool WriteBytesAt(uint64_t location, void const* data, uint64_t size);
    bool SkipBytes(uint64_t count);

protected:
    OutputStream(OutputStream const&) = default;
    OutputStream& operator=(OutputStream const&) = default;
};

// The text up to its first zero byte, then one zero byte, through the stream's text operator.
OutputStream& operator<<(OutputStream& stream, String const& text);
// The signed 64-bit nanosecond count.
OutputStream& operator<<(OutputStream& stream, Time const& time);

}  // namespace kesh
