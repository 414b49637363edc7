/*
 * Lays out an RGBA image as a little-endian TIFF with one directory and one strip. The layout is
 * fixed before anything is written: header, directory and channel depths sit at constant offsets,
 * the pixels follow, and the resolutions and texts come last, at offsets that depend on the pixel
 * size. The blocks then go out front to back without seeking, so constants, computed offsets and
 * block order must agree.
 */
#include "kesh-codec/Codecs/Image/TIFFWriter.h"

#include "kesh-codec/Codecs/Image/LittleEndianBytes.h"
#include "kesh-core/DateTime.h"
#include "kesh-core/IO/OutputStreamFile.h"
#include "kesh-core/String.h"

#include <limits>

namespace kesh {
namespace {

enum class FieldType : uint16_t { Ascii = 2, Short = 3, Long = 4, Rational = 5 };

// Written ahead of the entries, so it must equal the number of AppendEntry calls in Write. An
// entry takes 12 bytes: one more would also move kBitsPerSampleOffset and kPixelOffset by 12.
constexpr uint16_t kNumEntries = 16;
constexpr uint32_t kDirectoryOffset = 8;
// Where the directory ends: 8 bytes of header, 2 for the entry count, 16 * 12 for the entries and
// 4 for the next directory's offset make 206. Four 16-bit depths then lead to the pixels at 214.
constexpr uint32_t kBitsPerSampleOffset = 206;
constexpr uint32_t kPixelOffset = 214;
constexpr uint32_t kTextSize = 20;
// Resolutions (8 bytes each) and the two texts follow the pixels.
constexpr uint64_t kTrailerSize = 8 + 8 + kTextSize + kTextSize;
constexpr uint32_t kDotsPerInch = 96;

// `value` is the value itself when it fits the entry's last four bytes, otherwise the file offset
// of the data; `count` counts values, not bytes.
void AppendEntry(LittleEndianBytes& directory, uint16_t tag, FieldType type, uint32_t count, uint32_t value) {
    directory.Append16(tag).Append16(static_cast<uint16_t>(type)).Append32(count);
    if (type == FieldType::Short)
        directory.Append16(static_cast<uint16_t>(value)).Append16(0);  // a short sits in the first two bytes
    else
        directory.Append32(value);
}

}  // namespace

String TIFFWriter::FormatDateTime(DateTime const& time) {
    // From the log form 2025-03-04T05:06:07.089Z.
    String const text = time.ToString().ReplaceAll("T", " ").ReplaceAll("-", ":");
    // Cutting at the point drops the milliseconds and the "Z": the example ends as "2025:03:04
    // 05:06:07", the 19 characters that the DateTime tag holds.
    return text.UpToLastOfExclusive(".");
}

bool TIFFWriter::Write(File const& file, uint32_t width, uint32_t height, void const* pixels, uint32_t bitsPerChannel,
                       int alphaKind) {
    if (alphaKind != static_cast<int>(AlphaType::Premultiplied) && alphaKind != static_cast<int>(AlphaType::Straight))
        return false;
    // The cast selects the AlphaType overload; passing the int on would call this function again.
    return Write(file, width, height, pixels, bitsPerChannel, static_cast<AlphaType>(alphaKind));
}

bool TIFFWriter::Write(File const& file, uint32_t width, uint32_t height, void const* pixels, uint32_t bitsPerChannel,
                       AlphaType alphaType) {
    if (bitsPerChannel != 8 && bitsPerChannel != 16)
        return false;
    // Four channels: width * height * 4 * bits / 8 bytes. Every offset in the file is 32 bits.
    uint64_t const pixelSize = uint64_t{width} * height * bitsPerChannel / 2;
    if (kPixelOffset + pixelSize + kTrailerSize > std::numeric_limits<uint32_t>::max())
        return false;
    std::unique_ptr<OutputStreamFile> stream = OutputStreamFile::Create(file, true);
    if (!stream)
        return false;

    // The check above keeps pixelSize within 32 bits, so the cast loses nothing. For 2 x 2 pixels
    // at 8 bits, n is 16 and the offsets below are 230, 238, 246 and 266.
    auto const n = static_cast<uint32_t>(pixelSize);
    uint32_t const xResolutionOffset = kPixelOffset + n;
    uint32_t const yResolutionOffset = xResolutionOffset + 8;
    uint32_t const softwareOffset = yResolutionOffset + 8;
    uint32_t const dateTimeOffset = softwareOffset + kTextSize;

    LittleEndianBytes header;
    header.AppendText("II", 2).Append16(42).Append32(kDirectoryOffset);

    LittleEndianBytes directory;
    directory.Append16(kNumEntries);
    // TIFF wants the entries in ascending order of their tags.
    AppendEntry(directory, 256, FieldType::Long, 1, width);                      // ImageWidth
    AppendEntry(directory, 257, FieldType::Long, 1, height);                     // ImageLength
    // Four shorts don't fit the entry, so this holds their offset. It goes through the Short
    // branch, which gives the same bytes as a 32-bit offset because 206 fits 16 bits and the zeros
    // follow.
    AppendEntry(directory, 258, FieldType::Short, 4, kBitsPerSampleOffset);      // BitsPerSample
    AppendEntry(directory, 259, FieldType::Short, 1, 1);                         // Compression: none
    AppendEntry(directory, 262, FieldType::Short, 1, 2);                         // PhotometricInterpretation: RGB
    AppendEntry(directory, 273, FieldType::Long, 1, kPixelOffset);               // StripOffsets
    AppendEntry(directory, 274, FieldType::Short, 1, 1);                         // Orientation: top left
    AppendEntry(directory, 277, FieldType::Short, 1, 4);                         // SamplesPerPixel
    AppendEntry(directory, 278, FieldType::Long, 1, height);                     // RowsPerStrip: one strip
    AppendEntry(directory, 279, FieldType::Long, 1, n);                          // StripByteCounts
    AppendEntry(directory, 282, FieldType::Rational, 1, xResolutionOffset);      // XResolution
    AppendEntry(directory, 283, FieldType::Rational, 1, yResolutionOffset);      // YResolution
    AppendEntry(directory, 296, FieldType::Short, 1, 2);                         // ResolutionUnit: inch
    AppendEntry(directory, 305, FieldType::Ascii, kTextSize, softwareOffset);    // Software
    AppendEntry(directory, 306, FieldType::Ascii, kTextSize, dateTimeOffset);    // DateTime
    // ExtraSamples: 1 associated alpha, 2 unassociated alpha.
    AppendEntry(directory, 338, FieldType::Short, 1, alphaType == AlphaType::Premultiplied ? 1 : 2);
    directory.Append32(0);  // no further directory

    LittleEndianBytes bitsPerSample;
    for (int channel = 0; channel < 4; ++channel)
        bitsPerSample.Append16(static_cast<uint16_t>(bitsPerChannel));

    LittleEndianBytes xResolution;
    // A rational is a numerator and a denominator, here 96 / 1.
    xResolution.Append32(kDotsPerInch).Append32(1);
    LittleEndianBytes yResolution = xResolution;
    LittleEndianBytes software;
    software.AppendText("keshsoft TIFFWriter", kTextSize);
    LittleEndianBytes dateTime;
    // 19 characters and the terminating zero.
    dateTime.AppendText(FormatDateTime(DateTime::UTCNow()).GetCString(), kTextSize - 1).AppendZeros(1);

    struct Block { void const* data; uint64_t size; };
    // The order must follow the offsets above, since a block's position is just the sum of the
    // sizes before it.
    Block const blocks[] = {
        {header.GetData(), header.GetSize()},
        {directory.GetData(), directory.GetSize()},
        {bitsPerSample.GetData(), bitsPerSample.GetSize()},
        {pixels, pixelSize},
        {xResolution.GetData(), xResolution.GetSize()},
        {yResolution.GetData(), yResolution.GetSize()},
        {software.GetData(), software.GetSize()},
        {dateTime.GetData(), dateTime.GetSize()},
    };
    for (Block const& block : blocks) {
        if (stream->WriteBytes(block.data, block.size) != block.size)
            return false;
    }
    return stream->Close();
}

}  // namespace kesh
