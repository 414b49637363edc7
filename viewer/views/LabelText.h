#pragma once

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kesh {

// An activity name taken apart for fitting into its bar: its code points and the byte offset
// where each begins, then the name's size. Names come from the profiled program, so any
// bytes may arrive: a byte that starts no valid UTF-8 sequence (a stray continuation byte, a
// truncated or overlong sequence, a surrogate, beyond U+10FFFF) is one U+FFFD of one byte.
// Short names stay inline.
struct LabelText {
    boost::container::small_vector<char32_t, 64> codepoints;
    boost::container::small_vector<uint32_t, 65> starts;

    void Decode(std::string_view name);
    // The label of `name` (the decoded text) when its first `kept` code points fit: the whole
    // name when all do, else the first kept - 3 followed by "." (the first kept and "." when
    // fewer than three fit). Cuts fall between code points.
    void Cut(std::string_view name, size_t kept, std::string& label) const;
};

}  // namespace kesh
