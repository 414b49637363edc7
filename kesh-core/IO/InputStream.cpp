/*
 * Decodes numbers, lines and zero-terminated texts on top of the virtual calls of a byte source.
 * The number operators copy raw bytes through one template, while the text readers fetch one byte
 * at a time and stop right behind their terminator, so that the next read goes on from there. Line
 * reading may also seek back by one byte, so it needs a source whose location can be set.
 */
#include "kesh-core/IO/InputStream.h"

#include "kesh-core/String.h"
#include "kesh-core/Time.h"

#include <cstring>
#include <string>

namespace kesh {
namespace {

// The bytes are taken in the machine's own order. What a short read leaves in `value` is decided
// by the source's ReadBytes.
template <typename Value>
InputStream& ReadValue(InputStream& stream, Value& value) {
    stream.ReadBytes(&value, sizeof(value));
    return stream;
}

// Collects bytes in place up to a fixed size and on the heap beyond it.
class LineBuffer {
public:
    void Append(char byte) {
        if (overflow.empty() && size < sizeof(local)) {
            local[size++] = byte;
            return;
        }
        // Byte 4097 copies the full array to the heap; from then on `overflow` holds the whole
        // line, not just its tail.
        if (overflow.empty())
            overflow.assign(local, size);
        overflow += byte;
        ++size;
    }
    // Needs a byte to remove, else `size` would wrap. ReadLine calls it only right after an
    // Append.
    void RemoveLast() {
        --size;
        if (!overflow.empty())
            overflow.pop_back();
    }
    bool IsEmpty() const { return size == 0; }
    // The bytes up to the first zero byte.
    std::string_view UpToZero() const {
        std::string_view const all = overflow.empty() ? std::string_view(local, size) : std::string_view(overflow);
        return all.substr(0, all.find('\0'));
    }

private:
    char local[4096];
    size_t size = 0;
    std::string overflow;
};

}  // namespace

InputStream& InputStream::operator>>(bool& value) {
    // Copied straight into a bool, a byte other than 0 or 1 would be undefined.
    uint8_t byte = 0;
    if (ReadBytes(&byte, 1) == 1)
        value = byte != 0;
    return *this;
}

InputStream& InputStream::operator>>(uint8_t& value) { return ReadValue(*this, value); }
InputStream& InputStream::operator>>(uint16_t& value) { return ReadValue(*this, value); }
InputStream& InputStream::operator>>(uint32_t& value) { return ReadValue(*this, value); }
InputStream& InputStream::operator>>(uint64_t& value) { return ReadValue(*this, value); }
InputStream& InputStream::operator>>(int8_t& value) { return ReadValue(*this, value); }
InputStream& InputStream::operator>>(int16_t& value) { return ReadValue(*this, value); }
InputStream& InputStream::operator>>(int32_t& value) { return ReadValue(*this, value); }
InputStream& InputStream::operator>>(int64_t& value) { return ReadValue(*this, value); }
InputStream& InputStream::operator>>(float& value) { return ReadValue(*this, value); }
InputStream& InputStream::operator>>(double& value) { return ReadValue(*this, value); }

bool InputStream::ReadBytesVerified(void* data, uint64_t size) {
    return ReadBytes(data, size) == size;
}

bool InputStream::ReadLine(String& line) {
    LineBuffer collected;
    char byte = 0;
    for (;;) {
        if (ReadBytes(&byte, 1) == 0) {
            // A last line without a line end still counts: "a\nb" gives "a", then "b", then false.
            if (collected.IsEmpty())
                return false;
            break;
        }
        collected.Append(byte);
        if (byte == '\n') {
            collected.RemoveLast();
            break;
        }
        if (byte != '\r')
            continue;
        // Taken before the look ahead, so that a byte other than a line feed can be read again: in
        // "\r\r\n" the first "\r" stays in the line and the second still pairs with the "\n".
        uint64_t const afterCarriageReturn = GetReadLocation();
        char next = 0;
        if (ReadBytes(&next, 1) == 0)
            continue;
        if (next == '\n') {
            collected.RemoveLast();
            break;
        }
        // Not a line end: the carriage return stays and the byte is read again.
        SetReadLocation(afterCarriageReturn);
    }
    line = String(collected.UpToZero());
    return true;
}

bool InputStream::SkipBytes(uint64_t count) {
    return SetReadLocation(GetReadLocation() + count);
}

uint64_t InputStream::GetNumRemainingBytes() const {
    uint64_t const total = GetTotalReadSize();
    uint64_t const location = GetReadLocation();
    // Compared first because the unsigned difference would wrap: location 12 of 10 bytes gives 0.
    return location < total ? total - location : 0;
}

InputStream& operator>>(InputStream& stream, String& text) {
    text.Clear();
    std::string bytes;
    bytes.reserve(64);
    char byte = 0;
    while (stream.ReadBytes(&byte, 1) != 0 && byte != 0)
        bytes += byte;
    text += bytes;
    return stream;
}

InputStream& operator>>(InputStream& stream, Time& time) {
    int64_t nanoseconds = time.GetNanos();
    stream.ReadBytes(&nanoseconds, sizeof(nanoseconds));
    time = Time(nanoseconds);
    return stream;
}

}  // namespace kesh
