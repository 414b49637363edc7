/*
 * Turns typed values into raw bytes for whatever stream derives from this class: the fixed-size
 * operators hand the value's own memory to the virtual WriteBytes, and the text operator adds a
 * terminating zero. WriteBytesAt and SkipBytes are built from the derived stream's location calls,
 * so they work only where it can move its location. The String and Time operators convert their
 * argument and call a virtual member operator, so a stream that overrides that one decides the
 * form written.
 */
#include "kesh-core/IO/OutputStream.h"

#include "kesh-core/String.h"
#include "kesh-core/Time.h"

#include <bit>
#include <cstring>

namespace kesh {

static_assert(std::endian::native == std::endian::little, "streams store values in host order, which must be little-endian");

namespace {

// The argument's type alone fixes how many bytes go out, so changing a type at a call changes the
// format: a uint16_t of 0x0102 is written as 02 01.
template <typename Value>
OutputStream& WriteValue(OutputStream& stream, Value value) {
    stream.WriteBytes(&value, sizeof(value));
    return stream;
}

}  // namespace

// Sent as a uint8_t, so a bool takes one byte, 0 or 1, whatever size the compiler gives the type.
OutputStream& OutputStream::operator<<(bool value) { return WriteValue(*this, static_cast<uint8_t>(value ? 1 : 0)); }
OutputStream& OutputStream::operator<<(uint8_t value) { return WriteValue(*this, value); }
OutputStream& OutputStream::operator<<(uint16_t value) { return WriteValue(*this, value); }
OutputStream& OutputStream::operator<<(uint32_t value) { return WriteValue(*this, value); }
OutputStream& OutputStream::operator<<(uint64_t value) { return WriteValue(*this, value); }
OutputStream& OutputStream::operator<<(int8_t value) { return WriteValue(*this, value); }
OutputStream& OutputStream::operator<<(int16_t value) { return WriteValue(*this, value); }
OutputStream& OutputStream::operator<<(int32_t value) { return WriteValue(*this, value); }
OutputStream& OutputStream::operator<<(int64_t value) { return WriteValue(*this, value); }
OutputStream& OutputStream::operator<<(float value) { return WriteValue(*this, value); }
OutputStream& OutputStream::operator<<(double value) { return WriteValue(*this, value); }

OutputStream& OutputStream::operator<<(char const* text) {
    if (text == nullptr)
        text = "";
    // The + 1 takes in the terminating zero: "ab" writes three bytes, a null pointer one.
    WriteBytes(text, std::strlen(text) + 1);
    return *this;
}

bool OutputStream::WriteBytesVerified(void const* data, uint64_t size) {
    return WriteBytes(data, size) == size;
}

bool OutputStream::WriteBytesAt(uint64_t location, void const* data, uint64_t size) {
    // Must be read before the move: a stream at 100 that patches bytes at 0 goes back to 100.
    uint64_t const resumeLocation = GetWriteLocation();
    if (!SetWriteLocation(location))
        return false;
    if (!WriteBytesVerified(data, size))
        return false;
    return SetWriteLocation(resumeLocation);
}

bool OutputStream::SkipBytes(uint64_t count) {
    return SetWriteLocation(GetWriteLocation() + count);
}

OutputStream& operator<<(OutputStream& stream, String const& text) {
    return stream << text.GetCString();
}

OutputStream& operator<<(OutputStream& stream, Time const& time) {
    return stream << time.GetNanos();
}

}  // namespace kesh
