// Four threads laying out text of one font at once, as the render thread and the main thread
// may: the glyph map's and the glyph provider's locks. The atlas is built beforehand, so no
// upload happens while they run.
#include "viewer/draw/GlyphMeshFactory.h"

#include "kesh-core/String.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-core/tests/ScopedEnvironment.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstanceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "viewer/draw/GlyphMap.h"
#include "viewer/draw/StoredFonts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// Lays out one text on a single thread for reference, then has four threads repeat it and compares
// every result with that reference. Each LayOut call has its own factory and instance buffer, so
// the threads share just the text, the glyph map and the provider beneath it. Add runs before
// LayOut takes the map's lock; the atlas check and Layout run while it is held.
std::vector<GlyphMesh::Instance> LayOut(GlyphMap& map, String const& text) {
    GlyphMeshFactory factory(map);
    factory.Add(text, 3, 7, TextAnchor::Center, TextAlignment::Right);
    std::vector<GlyphMesh::Instance> instances(factory.GetInstanceCount());
    ScopedLock const hold(map.GetLock());
    map.RebuildAtlasIfDirty();
    factory.Layout(instances.data());
    return instances;
}

bool Same(std::vector<GlyphMesh::Instance> const& a, std::vector<GlyphMesh::Instance> const& b) {
    // Sizes are compared first because this form of std::equal reads as many elements from b as a
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto const& x, auto const& y) {
               return x.left == y.left && x.top == y.top && x.right == y.right && x.bottom == y.bottom &&
                      x.uMin == y.uMin && x.vMax == y.vMax;
           });
}

TEST(TextThreadsTest, FourThreadsLayOutOneFontsText) {
    test::TemporaryFolder data;
    // Set before the engine is created, so the data home it sees is the temporary folder, which
    // outlives it.
    test::ScopedEnvironment home{"XDG_DATA_HOME", data.GetFolder().GetPath().GetStdString().c_str()};
    ProductInfo const product("keshtest", "Viewer", Version{1, 0, 0, ReleaseType::RELEASE});
    std::unique_ptr<GraphicsEngine> engine = GraphicsEngine::Create(product, {}, {}, nullptr);
    ASSERT_NE(engine, nullptr);
    ArrayProxy<uint8_t const> const noto = GetNotoSansRegular();
    auto provider = GlyphProvider::Create(noto.data(), noto.size(), 0, 14, GlyphRasterMode::Bitmap, std::nullopt);
    ASSERT_NE(provider, nullptr);
    {
        GlyphMap map(*provider, *engine->GetTransferManager());
        String const text(u8"Frame 1234 – 16.67 ms\nAV Wa To\tyz");
        std::vector<GlyphMesh::Instance> const expected = LayOut(map, text);
        // An empty reference would let the comparisons pass without testing anything.
        ASSERT_FALSE(expected.empty());
        ASSERT_FALSE(map.IsAtlasDirty());

        std::vector<std::thread> threads;
        // Each thread writes its own element of a vector that never resizes, so the counts need no
        // lock.
        std::vector<int> mismatches(4, 0);
        for (int t = 0; t < 4; ++t) {
            // The index is captured by value because the loop changes it while threads run.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i)
                    mismatches[t] += !Same(LayOut(map, text), expected);
            });
        }
        // Joining comes before the counts are read and before the map leaves scope.
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(mismatches, (std::vector<int>(4, 0)));
    }
    engine->GetLogicalDevice()->WaitIdle();
}

}  // namespace
}  // namespace kesh
