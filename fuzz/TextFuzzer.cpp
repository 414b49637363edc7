// Text decoding of outside bytes: a String made from them as UTF-8, UTF-16 or UTF-32, its
// conversions, character positions and searches, and the conversions to numbers and truth
// values that read settings and requests. Only the conversions documented to throw on
// text that isn't UTF-8 may throw, and a conversion that succeeds converts back unchanged.
#include "fuzz/FuzzSupport.h"
#include "kesh-core/String.h"
#include "kesh-core/UTF8Ptr.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kesh {
namespace {

template <typename Conversion>
auto UnlessNotUTF8(Conversion&& conversion) -> std::optional<decltype(conversion())> {
    try {
        return conversion();
    } catch (std::range_error const&) {
        return std::nullopt;
    }
}

void ExerciseUTF8(String const& text) {
    String const upToZero(text.GetCString());
    // ToUTF32 decodes leniently, as the cursors do; ToUTF16 is the strict one. On text that
    // isn't UTF-8 the counts may differ: counting skips every continuation byte, a step
    // from one moves past it.
    std::vector<char32_t> const utf32 = text.ToUTF32(true);
    std::optional<std::vector<char16_t>> const utf16 = UnlessNotUTF8([&] { return text.ToUTF16(true); });
    if (utf16) {
        KESH_FUZZ_CHECK(utf32.size() - 1 == text.GetNumCharacters());
        KESH_FUZZ_CHECK(String(utf16->data()).GetView() == upToZero.GetView());
        KESH_FUZZ_CHECK(String(utf32.data()).GetView() == upToZero.GetView());
        text.AsLowerCase();
        text.AsUpperCase();
    }

    text.ToBool();
    text.ToInt();
    text.ToInt64();
    text.ToUInt64();
    text.ToFloat();
    text.ToDouble();
    text.IsNumeric();
    text.GetTrailingNumber();
    text.Trimmed();

    size_t const characters = text.GetNumCharacters();
    size_t steps = 0;
    for (UTF8Ptr cursor = text.Begin(); cursor != text.End() && steps <= text.GetNumBytes(); ++cursor)
        ++steps;
    KESH_FUZZ_CHECK(steps <= text.GetNumBytes());
    for (size_t offset = 0; offset <= text.GetNumBytes() && offset < 64; ++offset) {
        size_t const position = text.ByteOffsetToCharOffset(offset);
        KESH_FUZZ_CHECK(!utf16 || position == String::kNotFound || position <= characters);
    }
    text.SubString(characters / 2, 3);
    text.Erased(1, 2);
    text.ShrunkBy(1);

    // The text's halves as a separator list and as a word to look for.
    String const first = text.SubString(0, characters / 2);
    String const second = text.SubString(characters / 2);
    text.Tokenize(first);
    text.FindFirst(second, 1, true);
    text.FindFirst(first, 0, false);
    text.FindLast(first);
    text.ReplaceAll(first, second);
    text.UpToLastOfExclusive(second);
    text.FromFirstOfInclusive(second);
}

}  // namespace
}  // namespace kesh

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using namespace kesh;
    ExerciseUTF8(String(reinterpret_cast<char const*>(data), size));

    // The same bytes as zero-terminated UTF-16 and UTF-32 units, whatever they hold.
    std::vector<char16_t> units16(size / 2 + 1, 0);
    std::memcpy(units16.data(), data, size / 2 * 2);
    std::vector<char32_t> units32(size / 4 + 1, 0);
    std::memcpy(units32.data(), data, size / 4 * 4);
    for (char32_t& unit : units32)
        unit &= 0x1FFFFF;
    ExerciseUTF8(String(units16.data()));
    ExerciseUTF8(String(units32.data()));
    return 0;
}
