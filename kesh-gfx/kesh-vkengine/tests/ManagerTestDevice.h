#pragma once

#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

namespace kesh::test {

// A lavapipe device and a keeper for the managers under test; the allocator must hold what
// it held before once the test's managers are gone.
class ManagerDeviceTest : public VulkanDeviceTest {
protected:
    void SetUp() override {
        VulkanDeviceTest::SetUp();
        if (!HasFatalFailure())
            startAllocations = logicalDevice->allocator->CalculateStatistics().total.allocationCount;
    }
    void TearDown() override {
        if (logicalDevice != nullptr) {
            EXPECT_EQ(logicalDevice->allocator->CalculateStatistics().total.allocationCount, startAllocations);
        }
        VulkanDeviceTest::TearDown();
    }

    GroundsKeeper groundsKeeper;
    uint64_t startAllocations = 0;
};

}  // namespace kesh::test
