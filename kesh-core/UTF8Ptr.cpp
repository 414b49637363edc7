/*
 * Measures and encodes whole zero-terminated texts, using the single code point overloads for the
 * UTF-32 ones.
 */
#include "kesh-core/UTF8Ptr.h"

namespace kesh {

size_t UTF8Ptr::GetLength() const {
    size_t count = 0;
    // The bytes 41 C3 A9 count as 2, since A9 is a continuation.
    for (char8_t const* byte = data; *byte != 0; ++byte)
        count += IsContinuationByte(*byte) ? 0 : 1;
    return count;
}

size_t UTF8Ptr::CalculateNumBytes(char32_t const* text) {
    size_t numBytes = 0;
    for (; *text != 0; ++text)
        numBytes += CalculateNumBytes(*text);
    return numBytes;
}

void UTF8Ptr::Encode(char32_t const* text) {
    for (; *text != 0; ++text)
        Encode(*text);
}

}  // namespace kesh
