#pragma once

#include <cstdint>

namespace kesh {

class File;

namespace dds {
// Pixel formats by their DXGI numbers. The writer supports the four 32-bit float formats.
enum DXGI_FORMAT : uint32_t {
    DXGI_FORMAT_UNKNOWN = 0,
    DXGI_FORMAT_R32G32B32A32_FLOAT = 2,
    DXGI_FORMAT_R16G16B16A16_FLOAT = 10,
    DXGI_FORMAT_R32G32_FLOAT = 16,
    DXGI_FORMAT_R8G8B8A8_UNORM = 28,
    DXGI_FORMAT_D32_FLOAT = 40,
    DXGI_FORMAT_R32_FLOAT = 41,
};
}  // namespace dds

// Writes floating-point render targets as DDS files with the DX10 header, for inspection.
class DDSWriter {
public:
    enum class AlphaType : uint32_t { Premultiplied = 0, Straight = 1 };

    // `pixels`: rows from top to bottom, no padding, channels interleaved, little-endian.
    // False without touching the file system for an unsupported format or an empty image;
    // false when the file can't be opened or not every byte reaches it (what was written
    // stays). Logs nothing.
    static bool Write(File const& file, uint32_t width, uint32_t height, dds::DXGI_FORMAT format, void const* pixels,
                      AlphaType alphaType);
};

}  // namespace kesh
