/*
 * Walks the registered garbage bins to free memory, either as a light recycling pass or as the
 * fuller reclamation that CreateWithRetry triggers between its two attempts.
 */
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkengine/GarbageBin.h"

#include <algorithm>

namespace kesh {

void GroundsKeeper::AddBin(GarbageBin& bin) {
    // Inserting at the front lets the plain forward loops below visit the newest bin first.
    if (std::find(bins.begin(), bins.end(), &bin) == bins.end())
        bins.insert(bins.begin(), &bin);
}

void GroundsKeeper::RemoveBin(GarbageBin& bin) {
    auto listed = std::find(bins.begin(), bins.end(), &bin);
    if (listed != bins.end())
        bins.erase(listed);
}

void GroundsKeeper::RecycleGarbage() {
    for (GarbageBin* bin : bins)
        bin->RecycleGarbage();
}

void GroundsKeeper::ReclaimMemory() {
    RecycleGarbage();
    for (GarbageBin* bin : bins)
        bin->CollectGarbage();
}

void GroundsKeeper::ReclaimAfterFailedAllocation() {
    Logger::Instance().Print(LogLevel::Warning, "Allocation failed, retrying after memory reclamation step.");
    ReclaimMemory();
}

}  // namespace kesh
