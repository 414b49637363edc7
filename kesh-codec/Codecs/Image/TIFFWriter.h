#pragma once

#include "kesh-codec/Codecs/Image/DDSWriter.h"

#include <cstdint>

namespace kesh {

class DateTime;
class File;
class String;

// Writes RGBA images as uncompressed baseline TIFF files, for inspection.
class TIFFWriter {
public:
    using AlphaType = DDSWriter::AlphaType;

    // `pixels`: rows from top to bottom, no padding, channels R, G, B, A interleaved, 16-bit
    // values little-endian. False without touching the file system when the bits per channel
    // are neither 8 nor 16 or the image is too large for a TIFF file's 32-bit offsets; false
    // when the file can't be opened or a write falls short (what was written stays). Logs nothing.
    static bool Write(File const& file, uint32_t width, uint32_t height, void const* pixels, uint32_t bitsPerChannel,
                      AlphaType alphaType);
    // The same with the alpha kind as a number: 0 associated (premultiplied), 1
    // unassociated (straight); false, touching nothing, for any other kind.
    static bool Write(File const& file, uint32_t width, uint32_t height, void const* pixels, uint32_t bitsPerChannel,
                      int alphaKind);

    // The TIFF form "YYYY:MM:DD HH:MM:SS" of a time.
    static String FormatDateTime(DateTime const& time);
};

}  // namespace kesh
