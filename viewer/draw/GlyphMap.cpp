#include "viewer/draw/GlyphMap.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkengine/TransferManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Utils/ImageFormat.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstring>
#include <unordered_map>

namespace kesh {

namespace {

// No provider issues this key: face and glyph index all ones.
constexpr uint64_t kReplacementKey = ~uint64_t{0};

uint64_t ToKey(GlyphIndex index) { return (uint64_t{index.face} << 32) | index.glyph; }

// Gives 128 for both 100 and 128, and 1 for 0. Values above 2^31 have no result in 32 bits; the
// caller passes a square root of a 32-bit area, which stays far below that.
uint32_t NextPowerOfTwo(uint32_t value) {
    uint32_t power = 1;
    while (power < value)
        power *= 2;
    return power;
}

// The box shown for characters the font can't show: from the ascender line down to the
// descender line, half as wide, with a one-pixel outline one pixel inside its edge.
Glyph BuildReplacementBox(FontMetrics const& metrics) {
    // An ascender of 12 and a descender of 4 give a box 8 wide and 16 high, with the outline on
    // columns 1 and 6 and rows 1 and 14.
    Glyph box;
    uint32_t const height = metrics.ascender + metrics.descender;
    uint32_t const width = height / 2;
    box.width = width;
    box.height = height;
    box.pixels.assign(static_cast<size_t>(width) * height, 0);
    // Below three pixels there is no room for the outline, and the unsigned height - 2 would wrap
    // for heights 0 and 1.
    if (width >= 3 && height >= 3) {
        for (uint32_t y = 1; y <= height - 2; ++y) {
            for (uint32_t x = 1; x <= width - 2; ++x) {
                if (x == 1 || x == width - 2 || y == 1 || y == height - 2)
                    box.pixels[static_cast<size_t>(y) * width + x] = 255;
            }
        }
    }
    box.advance = static_cast<int32_t>(width);
    box.bearingX = 0;
    box.bearingY = static_cast<int32_t>(metrics.ascender);
    return box;
}

}  // namespace

struct GlyphMap::Pimpl {
    // The key with its two halves swapped.
    struct GlyphKeyHash {
        size_t operator()(uint64_t key) const noexcept { return static_cast<size_t>((key << 32) | (key >> 32)); }
    };

    Pimpl(GlyphProvider& glyphProvider, TransferManager& transfers)
        : provider(glyphProvider), transferManager(transfers) {}

    mutable CriticalSection lock;
    GlyphProvider& provider;
    TransferManager& transferManager;
    // Glyph pointers are handed out and the map is never erased from, so they stay valid: an
    // unordered_map doesn't move its elements when it grows.
    std::unordered_map<uint64_t, Glyph, GlyphKeyHash> glyphs;
    ImageFormat atlasFormat;
    ImageHandle atlas;
    bool dirty = true;
};

GlyphMap::GlyphMap(GlyphProvider& provider, TransferManager& transferManager)
    : pimpl(std::make_unique<Pimpl>(provider, transferManager)) {
    ScopedLock const hold(pimpl->lock);
    std::optional<GlyphIndex> const replacement = provider.FindIndex(U'\uFFFD');
    // The font's own U+FFFD glyph is copied, so it sits in the atlas twice and each copy has its
    // own coordinates.
    if (replacement && AddGlyph(*replacement))
        pimpl->glyphs[kReplacementKey] = pimpl->glyphs.at(ToKey(*replacement));
    else
        pimpl->glyphs[kReplacementKey] = BuildReplacementBox(provider.GetFontMetrics());
    pimpl->dirty = true;
}

GlyphMap::~GlyphMap() = default;

// True also when the glyph was there already, which leaves the atlas clean. A glyph the provider
// can't deliver is not remembered, so the next call asks again.
bool GlyphMap::AddGlyph(GlyphIndex index) {
    ScopedLock const hold(pimpl->lock);
    uint64_t const key = ToKey(index);
    if (pimpl->glyphs.contains(key))
        return true;
    std::optional<Glyph> glyph = pimpl->provider.GetGlyph(index);
    if (!glyph)
        return false;
    // There is no place in the atlas yet; RebuildAtlas fills this in.
    glyph->uv = {};
    pimpl->glyphs.emplace(key, std::move(*glyph));
    pimpl->dirty = true;
    return true;
}

bool GlyphMap::AddGlyphs(ArrayProxy<Codepoint const> codepoints) {
    ScopedLock const hold(pimpl->lock);
    // Each code point once: a sorted list, inline for a label's worth.
    boost::container::small_vector<Codepoint, 128> seen;
    bool all = true;
    for (Codepoint const codepoint : codepoints) {
        auto const at = std::lower_bound(seen.begin(), seen.end(), codepoint);
        if (at != seen.end() && *at == codepoint)
            continue;
        seen.insert(at, codepoint);
        std::optional<GlyphIndex> const index = pimpl->provider.FindIndex(codepoint);
        // all comes last on purpose: placed first, one failure would short-circuit AddGlyph for
        // the remaining code points.
        all = index && AddGlyph(*index) && all;
    }
    return all;
}

// Rebuilds first, so that a glyph just added has its coordinates. The pointer stays valid, but a
// later rebuild may change the coordinates behind it.
Glyph const* GlyphMap::FindGlyph(GlyphIndex index) {
    ScopedLock const hold(pimpl->lock);
    RebuildAtlasIfDirty();
    auto const found = pimpl->glyphs.find(ToKey(index));
    return found != pimpl->glyphs.end() ? &found->second : nullptr;
}

// The constructor stores this key in every case, so at() finds it. Unlike FindGlyph this doesn't
// rebuild, so the coordinates are those of the last build.
Glyph const& GlyphMap::GetReplacementGlyph() const {
    ScopedLock const hold(pimpl->lock);
    return pimpl->glyphs.at(kReplacementKey);
}

size_t GlyphMap::GetGlyphCount() const {
    ScopedLock const hold(pimpl->lock);
    return pimpl->glyphs.size();
}

std::optional<GlyphMap::Layout> GlyphMap::PlaceGlyphs(ArrayProxy<Vector2T<uint32_t> const> sizes,
                                                      uint32_t maxDimension) {
    std::vector<size_t> order(sizes.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Tallest first, so that glyphs sharing a row waste little height. order holds indices, which
    // lets positions stay in the caller's order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a].y > sizes[b].y; });
    uint32_t area = 0;
    for (Vector2T<uint32_t> const& size : sizes)
        area += size.x * size.y;
    uint32_t const root = static_cast<uint32_t>(std::sqrt(static_cast<double>(area)));
    uint32_t const side = root == 0 ? 0 : NextPowerOfTwo(root);
    // An atlas has at least one texel on a side, so that it can grow by doubling.
    Layout layout;
    // Three glyphs of 10 by 20 have area 600, root 24 and side 32, so the first try is 32 by 16.
    // That is too low, the height doubles, and at 32 by 32 they land at x 0, 10 and 20.
    layout.width = std::max(side, 1u);
    layout.height = std::max(side / 2, 1u);
    layout.positions.resize(sizes.size());

    // The top edge isn't kept: a placed glyph blocks its columns from the top of the atlas down to
    // y1. This can leave gaps unused but never lets two glyphs overlap.
    struct Placed {
        uint32_t x0, x1, y1;
    };
    std::vector<Placed> placed;
    placed.reserve(sizes.size());
    while (true) {
        if (layout.width > maxDimension || layout.height > maxDimension)
            return std::nullopt;
        placed.clear();
        bool fits = true;
        for (size_t i = 0; i < order.size() && fits; ++i) {
            uint32_t const width = sizes[order[i]].x;
            uint32_t const height = sizes[order[i]].y;
            uint32_t x = 0;
            uint32_t y = 0;
            while (true) {
                if (width > layout.width || y + height > layout.height) {
                    fits = false;
                    break;
                }
                auto const conflict = std::find_if(placed.begin(), placed.end(), [&](Placed const& q) {
                    return q.y1 > y && x < q.x1 && q.x0 < x + width;
                });
                if (conflict == placed.end())
                    break;
                // Every x left of the conflict's right edge would hit it too, so the scan jumps
                // there. If the glyph would then cross the right border, no place further along
                // this row is left.
                if (conflict->x1 + width <= layout.width) {
                    x = conflict->x1;
                    continue;
                }
                // The next row. Conflicts depend on the row only through which placed glyphs
                // reach below it, so every row before the next such bottom fails as this one
                // did: the scan goes straight there.
                uint32_t next = UINT32_MAX;
                for (Placed const& q : placed) {
                    if (q.y1 > y)
                        next = std::min(next, q.y1);
                }
                y = next;
                x = 0;
            }
            if (!fits)
                break;
            layout.positions[order[i]] = {x, y};
            placed.push_back({x, x + width, y + height});
        }
        if (fits)
            return layout;
        // Alternates between square and twice as wide as high: 32 by 32, 64 by 32, 64 by 64. The
        // size check at the loop's start ends the growth.
        if (layout.width == layout.height)
            layout.width *= 2;
        else
            layout.height *= 2;
    }
}

bool GlyphMap::RebuildAtlas() {
    Pimpl& state = *pimpl;
    ScopedLock const hold(state.lock);
    // Cleared before the work, so a failed build isn't repeated at each lookup but only after
    // another glyph is added.
    state.dirty = false;
    std::vector<Glyph*> drawn;
    std::vector<Vector2T<uint32_t>> sizes;
    for (auto& [key, glyph] : state.glyphs) {
        // Glyphs without pixels, such as spaces, take no atlas room and keep their empty
        // coordinates.
        if (static_cast<uint64_t>(glyph.width) * glyph.height == 0)
            continue;
        drawn.push_back(&glyph);
        sizes.push_back({glyph.width, glyph.height});
    }
    uint32_t const maxDimension =
        state.transferManager.GetDevice().physicalDevice->properties.properties.limits.maxImageDimension2D;
    std::optional<Layout> const layout = PlaceGlyphs(sizes, maxDimension);
    if (!layout) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Cannot build a glyph atlas of ", drawn.size(),
                                 " glyphs, it would exceed the device's largest 2D image of ", maxDimension,
                                 " texels; the previous atlas stays.");
        return false;
    }

    uint32_t const width = layout->width;
    uint32_t const height = layout->height;
    std::vector<uint8_t> texels(static_cast<size_t>(width) * height, 0);
    for (size_t i = 0; i < drawn.size(); ++i) {
        Glyph const& glyph = *drawn[i];
        Vector2T<uint32_t> const at = layout->positions[i];
        // Copied row by row because a row is glyph.width long in the glyph but width long in the
        // atlas.
        for (uint32_t row = 0; row < glyph.height; ++row) {
            std::memcpy(texels.data() + static_cast<size_t>(at.y + row) * width + at.x,
                        glyph.pixels.data() + static_cast<size_t>(row) * glyph.width, glyph.width);
        }
    }
    ImageFormat const format{ImageDimension::Image2D, width, height, 0, vk::Format::eR8Unorm, 0, false};
    TransferManager& transfers = state.transferManager;
    ImageHandle atlas = transfers.FinishTransfer(transfers.UploadImage(texels.data(), texels.size(), format));
    if (!atlas.IsValid())
        return false;
    // Coordinates change only after the upload succeeded, so after a failure the old ones still
    // fit the old atlas. A glyph 16 wide at x 32 in an atlas 128 wide spans 0.25 to 0.375.
    for (size_t i = 0; i < drawn.size(); ++i) {
        Glyph& glyph = *drawn[i];
        Vector2T<uint32_t> const at = layout->positions[i];
        glyph.uv = {static_cast<float>(at.x) / static_cast<float>(width),
                    static_cast<float>(at.y) / static_cast<float>(height),
                    static_cast<float>(at.x + glyph.width) / static_cast<float>(width),
                    static_cast<float>(at.y + glyph.height) / static_cast<float>(height)};
    }
    state.atlasFormat = format;
    state.atlas = std::move(atlas);
    return true;
}

void GlyphMap::RebuildAtlasIfDirty() {
    ScopedLock const hold(pimpl->lock);
    if (pimpl->dirty)
        RebuildAtlas();
}

bool GlyphMap::IsAtlasDirty() const {
    ScopedLock const hold(pimpl->lock);
    return pimpl->dirty;
}

// Doesn't rebuild: after adding glyphs, call FindGlyph or RebuildAtlasIfDirty first to get an
// image that contains them.
ImageHandle GlyphMap::GetAtlas() const {
    ScopedLock const hold(pimpl->lock);
    return pimpl->atlas;
}

Vector2T<uint32_t> GlyphMap::GetAtlasSize() const {
    ScopedLock const hold(pimpl->lock);
    return {pimpl->atlasFormat.width, pimpl->atlasFormat.height};
}

GlyphProvider& GlyphMap::GetProvider() const { return pimpl->provider; }

TransferManager& GlyphMap::GetTransferManager() const { return pimpl->transferManager; }

// Holding this across FindGlyph and GetAtlas keeps another thread's rebuild from coming between
// coordinates and image.
CriticalSection& GlyphMap::GetLock() const { return pimpl->lock; }

}  // namespace kesh
