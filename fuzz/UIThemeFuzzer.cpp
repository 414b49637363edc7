// Theme files as the viewer reads them at start-up: whatever the file holds, the theme comes
// up with every invariant in place (sizes at least 1, fonts named and at least 6 points) and
// the lookups answer. Colour texts read back as they were written.
#include "fuzz/FuzzSupport.h"
#include "kesh-gui/ColourText.h"
#include "kesh-gui/UITheme.h"

#include "kesh-core/IO/File.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using namespace kesh;
    fuzz::DiscardLogLines();
    File const file(String(fuzz::GetScratchFolder() + "UITheme.xml"));
    if (!file.ReplaceContents(data, size))
        return 0;

    UITheme const theme(file);
    for (char const* id : {"activity", "timebarHeight", "", "a"}) {
        KESH_FUZZ_CHECK(theme.PointSizeOr(id, 1) >= 1);
        KESH_FUZZ_CHECK(theme.FontSizeOr(id, 6) >= 6);
        KESH_FUZZ_CHECK(std::strlen(theme.FontFaceOr(id, "x")) > 0);
    }

    // A colour written as text reads back as itself, opaque when its text is short.
    uint32_t const argb = ParseColourText(std::string(reinterpret_cast<char const*>(data), size));
    std::string const written = ColourToText(argb);
    KESH_FUZZ_CHECK(ParseColourText(written) == (written.size() < 7 ? (argb | 0xFF000000u) : argb));
    return 0;
}
