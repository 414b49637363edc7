/*
 * Formats each value as text and passes it to the target stream. Numbers become a String, whose
 * operator hands its C string to the char const* operator; booleans go there directly. That
 * operator makes the only WriteBytes call, so a change to it affects every typed write.
 */
#include "kesh-core/IO/TextualOutputStream.h"

#include "kesh-core/String.h"

#include <cstring>

namespace kesh {

// Both literals decay to char const*, which matches the text operator exactly, so this doesn't
// call itself through a pointer-to-bool conversion.
TextualOutputStream& TextualOutputStream::operator<<(bool value) { return *this << (value ? "true" : "false"); }
TextualOutputStream& TextualOutputStream::operator<<(uint8_t value) { return *this << String(value); }
TextualOutputStream& TextualOutputStream::operator<<(uint16_t value) { return *this << String(value); }
TextualOutputStream& TextualOutputStream::operator<<(uint32_t value) { return *this << String(value); }
TextualOutputStream& TextualOutputStream::operator<<(uint64_t value) { return *this << String(value); }
TextualOutputStream& TextualOutputStream::operator<<(int8_t value) { return *this << String(value); }
TextualOutputStream& TextualOutputStream::operator<<(int16_t value) { return *this << String(value); }
TextualOutputStream& TextualOutputStream::operator<<(int32_t value) { return *this << String(value); }
TextualOutputStream& TextualOutputStream::operator<<(int64_t value) { return *this << String(value); }
// The 2 is the number of digits after the point: 1.5 is written as 1.50.
TextualOutputStream& TextualOutputStream::operator<<(float value) { return *this << String(value, 2); }
TextualOutputStream& TextualOutputStream::operator<<(double value) { return *this << String(value, 2); }

TextualOutputStream& TextualOutputStream::operator<<(char const* text) {
    // strlen can't take a null pointer. Without the + 1 of the binary operator, "ab" writes two
    // bytes, not three.
    if (text != nullptr)
        WriteBytes(text, std::strlen(text));
    return *this;
}

TextualOutputStream& TextualOutputStream::operator<<(String const& text) {
    return *this << text.GetCString();
}

}  // namespace kesh
