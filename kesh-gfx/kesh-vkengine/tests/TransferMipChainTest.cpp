// Mip chains blitted by the transfer manager on lavapipe, read back level by level.
#include "kesh-gfx/kesh-vkengine/TransferManager.h"

#include "kesh-gfx/kesh-vkengine/tests/TransferTestDevice.h"

#include <gtest/gtest.h>

#include <vector>

namespace kesh {
namespace {

using test::Colour;
using test::Rgba8;
using test::Texels;

using TransferManagerTest = test::TransferDeviceTest;

TEST_F(TransferManagerTest, OneRegionGetsItsMipChainBlittedInEveryLayer) {
    Colour const orange{255, 128, 0, 255};
    ImageFormat const format = Rgba8(256, 64, true);
    std::vector<uint8_t> const texels = Texels(256 * 64, orange);
    TransferHandle<ImageHandle> const transfer = transfers->UploadImage(texels.data(), texels.size(), format);
    EXPECT_EQ(transfer.GetID(), 1u);
    ImageHandle const image = transfers->FinishTransfer(transfer);
    ASSERT_TRUE(image.IsValid());
    EXPECT_EQ(ReadTexel(image, 0), orange);
    EXPECT_EQ(ReadTexel(image, 8), orange);  // the 1x1 level

    // Two layers of different colours: each layer's chain comes from its own level 0.
    Colour const blue{0, 0, 255, 255};
    std::vector<uint8_t> layers = Texels(16 * 16, orange);
    std::vector<uint8_t> const second = Texels(16 * 16, blue);
    layers.insert(layers.end(), second.begin(), second.end());
    TransferHandle<ImageHandle> const array = transfers->UploadImage(layers.data(), layers.size(), Rgba8(16, 16, true, 2));
    EXPECT_EQ(array.GetID(), 2u);
    ImageHandle const arrayImage = transfers->FinishTransfer(array);
    ASSERT_TRUE(arrayImage.IsValid());
    EXPECT_EQ(ReadTexel(arrayImage, 4, 0), orange);
    EXPECT_EQ(ReadTexel(arrayImage, 4, 1), blue);
}

}  // namespace
}  // namespace kesh
