#pragma once

#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSwapChain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kesh::test {

// A mapped X11 window of its own display connection on $DISPLAY (the test command starts
// Xvfb), destroyed with the object. Tests without a display fail, never skip.
class TestWindow {
public:
    // Empty, after a test failure, when there is no display.
    static std::unique_ptr<TestWindow> Create(uint32_t width, uint32_t height);
    ~TestWindow();
    TestWindow(TestWindow const&) = delete;
    TestWindow& operator=(TestWindow const&) = delete;

    NativeSurface GetSurface() const { return surface; }
    // The pixel at (x, y) as 0xRRGGBB, read back from the X server.
    uint32_t ReadPixel(int x, int y) const;
    void Resize(uint32_t width, uint32_t height);

private:
    TestWindow() = default;

    NativeSurface surface;
};

// What the validation layer reported: every message of warning or error severity.
struct ValidationReport {
    std::vector<std::string> messages;
};

// One instance per test process with the surface extensions, the validation layer and a
// messenger that collects into GetValidationReport(); made on first use, destroyed after
// the last test. Null when it can't be made.
VulkanInstance* GetPresentationInstance();
ValidationReport& GetValidationReport();

// Tests on a device of the presentation instance that can present; closed after the test,
// which fails when the validation layer reported anything meanwhile.
class PresentationTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    VulkanInstance* instance = nullptr;
    LogicalDeviceID deviceID;
    VulkanLogicalDevice* device = nullptr;
};

}  // namespace kesh::test
