#include "kesh-codec/Codecs/Image/DDSWriter.h"

#include "kesh-codec/Codecs/Image/LittleEndianBytes.h"
#include "kesh-core/IO/OutputStreamFile.h"

namespace kesh {
namespace {

uint32_t GetBytesPerPixel(dds::DXGI_FORMAT format) {
    switch (format) {
    case dds::DXGI_FORMAT_R32G32B32A32_FLOAT: return 16;
    case dds::DXGI_FORMAT_R32G32_FLOAT: return 8;
    case dds::DXGI_FORMAT_D32_FLOAT:
    case dds::DXGI_FORMAT_R32_FLOAT: return 4;
    default: return 0;
    }
}

constexpr uint32_t kHeaderSize = 124;
constexpr uint32_t kHeaderFlags = 0x1007;        // caps, height, width, pixel format
constexpr uint32_t kPixelFormatSize = 32;
constexpr uint32_t kPixelFormatFourCC = 4;       // the four-character code is present
constexpr uint32_t kCapsTexture = 0x1000;
constexpr uint32_t kDimensionTexture2D = 3;
constexpr uint32_t kAlphaModeStraight = 1;
constexpr uint32_t kAlphaModePremultiplied = 2;

}  // namespace

bool DDSWriter::Write(File const& file, uint32_t width, uint32_t height, dds::DXGI_FORMAT format, void const* pixels,
                      AlphaType alphaType) {
    uint64_t const pixelSize = uint64_t{width} * height * GetBytesPerPixel(format);
    if (pixelSize == 0)
        return false;
    std::unique_ptr<OutputStreamFile> stream = OutputStreamFile::Create(file, true);
    if (!stream)
        return false;

    LittleEndianBytes magic;
    magic.AppendText("DDS ", 4);

    LittleEndianBytes header;
    header.Append32(kHeaderSize).Append32(kHeaderFlags).Append32(height).Append32(width);
    header.Append32(0).Append32(0).Append32(0);  // pitch or linear size, depth, mipmap count
    header.AppendZeros(11 * 4);                  // reserved
    header.Append32(kPixelFormatSize).Append32(kPixelFormatFourCC).AppendText("DX10", 4);
    header.Append32(0).AppendZeros(4 * 4);       // RGB bit count; red, green, blue and alpha masks
    header.Append32(kCapsTexture).AppendZeros(3 * 4).Append32(0);  // caps 2 to 4, reserved

    LittleEndianBytes extension;
    extension.Append32(format).Append32(kDimensionTexture2D).Append32(0).Append32(1);
    extension.Append32(alphaType == AlphaType::Premultiplied ? kAlphaModePremultiplied : kAlphaModeStraight);

    // Every write is tried, so that what can be written is there to look at.
    bool complete = stream->WriteBytes(magic.GetData(), magic.GetSize()) == magic.GetSize();
    complete &= stream->WriteBytes(header.GetData(), header.GetSize()) == header.GetSize();
    complete &= stream->WriteBytes(extension.GetData(), extension.GetSize()) == extension.GetSize();
    complete &= stream->WriteBytes(pixels, pixelSize) == pixelSize;
    complete &= stream->Close();
    return complete;
}

}  // namespace kesh
