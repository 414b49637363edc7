#pragma once

#include "kesh-core/Threading/AsyncCallable.h"
#include "kesh-core/Threading/ReadWriteCriticalSection.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutput.h"
#include "kesh-gfx/kesh-vkll/Utils/SlotMap.h"

#include <bitset>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

namespace kesh {

class VulkanLogicalDevice;

// The registry of everything the renderer draws into: the registered output types and the
// live outputs made from them, one manager per logical device. The main thread registers
// types, creates and retires outputs; the render thread, one at a time, collects each
// frame's images and hands them back. A retired output is destroyed only once the device
// is idle, on the main thread, and (but for the immediate retirement) outside the lock.
// Calls from the wrong thread stop the program.
class GfxOutputManager final : public AsyncCallable {
public:
    // Main thread; makes sure the MainThread object exists.
    explicit GfxOutputManager(VulkanLogicalDevice const& device);
    // Main thread: cancels a pending callback, destroys the remaining outputs, then the types.
    ~GfxOutputManager();

    // Main thread. {0, 0}, with nothing registered, for a null type.
    GfxOutputTypeID RegisterOutputType(std::unique_ptr<GfxOutputType> type);
    // Main thread. The create-infos of the type `id` names (none when it names no type), or
    // without an ID those of every type, in registration order.
    std::vector<std::unique_ptr<GfxOutputCreateInfo>> EnumerateOutputs(std::optional<GfxOutputTypeID> id);
    // On the thread the create-info asks for; the output is made outside the lock, so the
    // render thread goes on meanwhile. {0, 0} when it can't be made.
    GfxOutputID CreateOutput(GfxOutputCreateInfo const& info);
    // Retires a live output: during a frame after FrameFinished, otherwise at once once the
    // device is idle; `deferred` leaves the destruction to the next main-thread callback
    // (any thread), otherwise it happens here (main thread). False for an ID that names no
    // live output, and during a frame for one whose retirement is pending already.
    bool RetireOutput(GfxOutputID id, bool deferred);

    // Render thread: the images the live outputs acquired for this frame. Outputs waiting
    // for their destruction are not asked.
    GfxFrameOutputImages GetOutputImagesForFrame() const;
    // Render thread, with the frame's images: releases every image whose output still
    // lives (presenting when `rendered`), then hands on the retirements asked for meanwhile.
    void FrameFinished(GfxFrameOutputImages const& frame, bool rendered) const;
    // The same with a flag per image: images[i] is presented when bit i is set. An image the
    // frame didn't render must not be shown (its ready semaphore is never signalled), so the
    // images from position 64 on are always released unshown.
    void FrameFinished(GfxFrameOutputImages const& frame, std::bitset<64> renderedImages) const;
    // The number of live outputs, those waiting for their retirement included. Any thread.
    uint64_t GetOutputCount() const;

    // Main thread: calls `visitor` with the output `id` names, under the read lock; nothing
    // when it names no live output.
    void VisitOutput(GfxOutputID id, GfxOutputManagerVisitor& visitor) const;

    // Render thread, inside the two frame calls (under their read lock): moves `id` from the
    // retire-after-frame set to the retire-queued set once the device is idle, and asks for
    // the callback. Stops the program when `id` is not waiting for the frame's end.
    void RetireOutputAsync(GfxOutputID id) const;

protected:
    // Main thread: destroys the outputs waiting for it, outside the lock.
    void AsyncCallback() override;

private:
    // Releases every image of the frame whose output still lives, presenting image i when
    // isRendered(i), then hands on the retirements asked for during the frame.
    template <typename IsRendered>
    void ReleaseFrameImages(GfxFrameOutputImages const& frame, IsRendered isRendered) const;

    using IDSet = std::unordered_set<GfxOutputID, GfxOutputIDHash>;

    VulkanLogicalDevice const& device;
    // Main thread only; no lock.
    SlotMap<std::unique_ptr<GfxOutputType>, GfxOutputTypeID> types;

    // The write side guards inserting, retiring and the callback; the read side the two
    // frame calls and VisitOutput. The in-frame flag and the two sets are also written by
    // the render thread under the read side: it is the only thread that renders, every
    // other writer holds the write side, and VisitOutput doesn't touch them.
    struct Outputs {
        ReadWriteCriticalSection lock;
        SlotMap<std::unique_ptr<GfxOutput>, GfxOutputID> live;
        bool inFrame = false;
        // Retirements asked for while a frame was in flight.
        IDSet retireAfterFrame;
        // Outputs that wait for the main-thread callback to destroy them; never asked for
        // an image again.
        IDSet retireQueued;
    };
    mutable Outputs outputs;
};

}  // namespace kesh
