// The sync manager: nothing fills its tables, so it reads empty and its passes change nothing.
#include "kesh-gfx/kesh-vkengine/SyncManager.h"

#include "kesh-gfx/kesh-vkengine/tests/ManagerTestDevice.h"

#include <gtest/gtest.h>

namespace kesh {
namespace {

using SyncManagerTest = test::ManagerDeviceTest;

TEST_F(SyncManagerTest, FreshManagerIsEmptyThroughItsPasses) {
    SyncManager manager(*logicalDevice, groundsKeeper);
    SyncManager again(*logicalDevice, groundsKeeper);
    EXPECT_EQ(groundsKeeper.GetBins().size(), 2u);
    EXPECT_EQ(manager.GetStats().ToString(), "Managed Fences: 0\nManaged Semaphores: 0");
    EXPECT_EQ(manager.FindSemaphoreForHandle(SemaphoreHandle()), nullptr);
    EXPECT_EQ(manager.FindSemaphoreForHandle(SemaphoreHandle(1)), nullptr);
    groundsKeeper.ReclaimMemory();
    EXPECT_EQ(manager.GetStats().numFences + manager.GetStats().numSemaphores, 0u);

    SyncManager::Stats const counted{3, 12};
    EXPECT_EQ(counted.ToString(), "Managed Fences: 3\nManaged Semaphores: 12");
}

}  // namespace
}  // namespace kesh
