#pragma once

#include <utility>
#include <vector>

namespace kesh {

class GarbageBin;

// The list of garbage bins, newest first. Bins add themselves as the last step of their
// construction and remove themselves first thing in their destructor, while the engine is
// built and torn down; the list itself takes no lock, so nothing may walk it then. The
// passes over the bins may run on any thread.
class GroundsKeeper {
public:
    GroundsKeeper() = default;
    GroundsKeeper(GroundsKeeper const&) = delete;
    GroundsKeeper& operator=(GroundsKeeper const&) = delete;

    // Puts the bin at the front unless it is already listed, so each bin is listed once.
    void AddBin(GarbageBin& bin);
    // Removes the bin's entry; a bin that is not listed changes nothing.
    void RemoveBin(GarbageBin& bin);
    // Newest bin first.
    std::vector<GarbageBin*> const& GetBins() const { return bins; }

    // The per-frame pass: RecycleGarbage on every bin, newest first.
    void RecycleGarbage();
    // The memory reclamation step: RecycleGarbage on every bin, then CollectGarbage on every
    // bin, each newest first.
    void ReclaimMemory();

    // Creates a GPU object with `create` and, when that gives an empty result, warns once,
    // runs the memory reclamation step and calls `create` once more. Returns the second
    // result as it is, empty or not, without a further message: the caller reports the
    // failure. Must be called without holding any lock of a bin, since the step takes them.
    template <typename Create>
    auto CreateWithRetry(Create&& create) -> decltype(create());

private:
    // Warns that an allocation failed, then runs the memory reclamation step.
    void ReclaimAfterFailedAllocation();

    template <typename T>
    static bool IsCreated(T const& result) {
        if constexpr (requires { result.IsValid(); })
            return result.IsValid();
        else
            return static_cast<bool>(result);
    }

    std::vector<GarbageBin*> bins;
};

template <typename Create>
auto GroundsKeeper::CreateWithRetry(Create&& create) -> decltype(create()) {
    auto result = create();
    if (IsCreated(result)) [[likely]]
        return result;
    ReclaimAfterFailedAllocation();
    return create();
}

}  // namespace kesh
