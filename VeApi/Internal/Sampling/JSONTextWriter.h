#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kesh {

// Builds the compact JSON texts that the sampling server hands out: no white space, keys in
// the order written. Floats have at most six decimals without trailing zeros but always one
// decimal ("0.0", "0.25"); strings escape quotes, backslashes and control characters and
// keep every other byte. Callers write well-formed sequences; nothing is checked.
class JSONTextWriter {
public:
    JSONTextWriter& BeginList();
    JSONTextWriter& EndList();
    JSONTextWriter& BeginObject();
    JSONTextWriter& EndObject();
    JSONTextWriter& Key(std::string_view name);

    JSONTextWriter& Unsigned(uint64_t value);
    JSONTextWriter& Signed(int64_t value);
    JSONTextWriter& Bool(bool value);
    // Not-a-number and infinities are written as null.
    JSONTextWriter& Float(float value);
    JSONTextWriter& Text(std::string_view value);

    std::string const& GetText() const { return text; }

private:
    // A comma before every element but the first of its list or object.
    void Separate();

    std::string text;
};

}  // namespace kesh
