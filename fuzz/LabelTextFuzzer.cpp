// Activity names from the profiled program taken apart for fitting into their bars: any
// bytes decode to code points that cover the name exactly, each valid or U+FFFD, and every
// cut is the whole name or a prefix ending between code points followed by ".".
#include "fuzz/FuzzSupport.h"
#include "viewer/views/LabelText.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using kesh::LabelText;
    std::string_view const name(reinterpret_cast<char const*>(data), size);
    LabelText text;
    text.Decode(name);
    KESH_FUZZ_CHECK(text.starts.size() == text.codepoints.size() + 1);
    KESH_FUZZ_CHECK(text.starts.front() == 0 && text.starts.back() == size);
    for (size_t i = 0; i < text.codepoints.size(); ++i) {
        char32_t const c = text.codepoints[i];
        KESH_FUZZ_CHECK(text.starts[i] < text.starts[i + 1] && text.starts[i + 1] - text.starts[i] <= 4);
        KESH_FUZZ_CHECK(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));
        // A slice of one code point decodes to that code point alone.
        LabelText one;
        one.Decode(name.substr(text.starts[i], text.starts[i + 1] - text.starts[i]));
        KESH_FUZZ_CHECK(one.codepoints.size() == 1 && one.codepoints[0] == c);
    }
    std::string label;
    for (size_t kept = 0; kept <= text.codepoints.size() + 1; ++kept) {
        text.Cut(name, kept, label);
        if (kept >= text.codepoints.size()) {
            KESH_FUZZ_CHECK(label == name);
            continue;
        }
        size_t const whole = kept >= 3 ? kept - 3 : kept;
        KESH_FUZZ_CHECK(!label.empty() && label.back() == '.');
        KESH_FUZZ_CHECK(std::string_view(label).substr(0, label.size() - 1) == name.substr(0, text.starts[whole]));
    }
    return 0;
}
