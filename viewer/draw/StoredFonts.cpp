// The font files are taken into the object file by the assembler when it is built; their
// paths come from the build (Debian's fonts-noto-core and fonts-noto-mono).
#include "viewer/draw/StoredFonts.h"

#ifndef KESH_NOTO_SANS_REGULAR
#error "KESH_NOTO_SANS_REGULAR must name NotoSans-Regular.ttf"
#endif
#ifndef KESH_NOTO_MONO_REGULAR
#error "KESH_NOTO_MONO_REGULAR must name NotoMono-Regular.ttf"
#endif

// Each use emits two labels around the raw bytes of the file, and the second label marks the
// address one past the last byte. The path must be a string literal, because it is joined to its
// neighbours by literal concatenation. The C linkage keeps the declared names unmangled so that
// they match the labels, and .previous returns to the section that was active before, without
// which whatever follows would land in .rodata.
#define KESH_STORED_FONT(name, path)                                                                   \
    __asm__(".section .rodata\n"                                                                       \
            ".balign 16\n"                                                                             \
            ".globl kesh_stored_font_" #name "\n"                                                      \
            ".hidden kesh_stored_font_" #name "\n"                                                     \
            ".globl kesh_stored_font_" #name "_end\n"                                                  \
            ".hidden kesh_stored_font_" #name "_end\n"                                                 \
            ".type kesh_stored_font_" #name ", @object\n"                                              \
            "kesh_stored_font_" #name ":\n"                                                           \
            ".incbin \"" path "\"\n"                                                                   \
            "kesh_stored_font_" #name "_end:\n"                                                       \
            ".previous\n");                                                                            \
    extern "C" uint8_t const kesh_stored_font_##name[];                                                \
    extern "C" uint8_t const kesh_stored_font_##name##_end[];

// The first argument becomes part of the symbol names, so it must be a valid identifier and differ
// between fonts.
KESH_STORED_FONT(noto_sans, KESH_NOTO_SANS_REGULAR)
KESH_STORED_FONT(noto_mono, KESH_NOTO_MONO_REGULAR)

namespace kesh {

ArrayProxy<uint8_t const> GetNotoSansRegular() {
    // The length is the distance between the two labels, so it follows whichever file the build
    // named.
    return {kesh_stored_font_noto_sans, static_cast<size_t>(kesh_stored_font_noto_sans_end - kesh_stored_font_noto_sans)};
}

ArrayProxy<uint8_t const> GetNotoMonoRegular() {
    // Start and end must come from the same stored font, since the difference of two unrelated
    // arrays means nothing.
    return {kesh_stored_font_noto_mono, static_cast<size_t>(kesh_stored_font_noto_mono_end - kesh_stored_font_noto_mono)};
}

}  // namespace kesh
