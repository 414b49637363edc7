#pragma once

#include "kesh-core/IO/OutputStreamDecorator.h"

namespace kesh {

class String;

// Writes values as readable text into a target stream: numbers in decimal, floating-point
// values with two digits after the point, booleans as true and false, texts without a
// terminating zero; nothing between them. It isn't an OutputStream to its users, so the
// binary operators can't be reached by mistake.
class TextualOutputStream : private OutputStreamDecorator {
public:
    using OutputStreamDecorator::OutputStreamDecorator;

    using OutputStreamDecorator::Flush;
    using OutputStreamDecorator::WriteBytes;

    TextualOutputStream& operator<<(bool value) override;
    TextualOutputStream& operator<<(uint8_t value) override;
    TextualOutputStream& operator<<(uint16_t value) override;
    TextualOutputStream& operator<<(uint32_t value) override;
    TextualOutputStream& operator<<(uint64_t value) override;
    TextualOutputStream& operator<<(int8_t value) override;
    TextualOutputStream& operator<<(int16_t value) override;
    TextualOutputStream& operator<<(int32_t value) override;
    TextualOutputStream& operator<<(int64_t value) override;
    TextualOutputStream& operator<<(float value) override;
    TextualOutputStream& operator<<(double value) override;
    // The bytes up to the terminating zero, in one write; a null pointer writes nothing.
    TextualOutputStream& operator<<(char const* text) override;
    // The bytes up to the first zero byte.
    TextualOutputStream& operator<<(String const& text);
};

}  // namespace kesh
