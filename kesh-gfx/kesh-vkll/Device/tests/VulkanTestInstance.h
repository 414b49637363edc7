#pragma once

#include "kesh-core/ProductInfo.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::test {

// The product the test instances are made for: company "keshtest", product "Viewer",
// version 2.5.13.
ProductInfo const& GetTestProduct();

// One instance per test process, made on first use with no requirements of the caller and
// destroyed after the last test; null when it can't be made.
VulkanInstance* GetSharedVulkanInstance();

// Tests on the shared instance and its first physical device. A machine without a Vulkan
// device fails here: the test command points the loader at lavapipe.
class VulkanInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        instance = GetSharedVulkanInstance();
        ASSERT_NE(instance, nullptr) << "no Vulkan instance: is VK_DRIVER_FILES set to lavapipe's driver file?";
        ASSERT_FALSE(instance->physicalDevices.empty()) << "no Vulkan device: is VK_DRIVER_FILES set to lavapipe?";
        device = &instance->physicalDevices.front();
    }

    VulkanInstance* instance = nullptr;
    VulkanPhysicalDevice* device = nullptr;
};

// Tests on a logical device opened on the shared instance with the renderer's additions
// and no requirements of the caller; closed after the test.
class VulkanDeviceTest : public VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        if (HasFatalFailure())
            return;
        deviceID = instance->OpenDevice({}, nullptr);
        logicalDevice = instance->devices.Find(deviceID);
        ASSERT_NE(logicalDevice, nullptr) << "lavapipe could not be opened";
    }
    void TearDown() override {
        if (logicalDevice != nullptr)
            instance->CloseDevice(deviceID);
    }

    LogicalDeviceID deviceID;
    VulkanLogicalDevice* logicalDevice = nullptr;
};

// Replaces one entry of a dispatcher for the life of the object; `original` is the entry it
// replaced, for a replacement that passes calls on.
template <typename Function>
class ScopedDispatchEntry {
public:
    ScopedDispatchEntry(Function& entry, Function replacement) : slot(entry), original(entry) { slot = replacement; }
    ~ScopedDispatchEntry() { slot = original; }
    ScopedDispatchEntry(ScopedDispatchEntry const&) = delete;
    ScopedDispatchEntry& operator=(ScopedDispatchEntry const&) = delete;

private:
    Function& slot;

public:
    Function const original;
};

// The ScopedLog depth of a captured line: the blanks between its severity tag and its text,
// two per level.
size_t LogDepth(std::string const& prefix);

// The index of the first captured text equal to `text`, or -1.
int FindText(std::vector<std::string> const& texts, std::string const& text);

}  // namespace kesh::test
