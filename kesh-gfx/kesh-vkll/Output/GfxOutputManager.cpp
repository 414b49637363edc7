#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"

#include "kesh-core/Check.h"
#include "kesh-core/Threading/MainThread.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

#include <boost/container/small_vector.hpp>

#include <utility>

namespace kesh {

namespace {

void CheckMainThread(char const* message) {
    KESH_CHECK(MainThread::Instance().IsMainThread(), message);
}

}  // namespace

GfxOutputManager::GfxOutputManager(VulkanLogicalDevice const& owner) : device(owner) {
    // AsyncCallable's constructor has made the MainThread object already; the retire sets
    // grow past one entry per bucket only when rehashed.
    outputs.retireAfterFrame.max_load_factor(1.0f);
    outputs.retireQueued.max_load_factor(1.0f);
}

GfxOutputManager::~GfxOutputManager() {
    CancelPendingCallbacks();
    outputs.live.Clear();
    types.Clear();
}

GfxOutputTypeID GfxOutputManager::RegisterOutputType(std::unique_ptr<GfxOutputType> type) {
    CheckMainThread("GfxOutputManager::RegisterOutputType called off the main thread");
    if (!type)
        return {};
    return types.Insert(std::move(type));
}

std::vector<std::unique_ptr<GfxOutputCreateInfo>> GfxOutputManager::EnumerateOutputs(std::optional<GfxOutputTypeID> id) {
    CheckMainThread("GfxOutputManager::EnumerateOutputs called off the main thread");
    if (id) {
        GfxOutputType* type = types.Find(*id);
        return type == nullptr ? std::vector<std::unique_ptr<GfxOutputCreateInfo>>() : type->EnumerateOutputs(*id);
    }
    std::vector<std::unique_ptr<GfxOutputCreateInfo>> all;
    for (auto const& entry : types.GetValues()) {
        std::vector<std::unique_ptr<GfxOutputCreateInfo>> infos = entry.value->EnumerateOutputs(types.GetKey(entry));
        for (std::unique_ptr<GfxOutputCreateInfo>& info : infos)
            all.push_back(std::move(info));
    }
    return all;
}

GfxOutputID GfxOutputManager::CreateOutput(GfxOutputCreateInfo const& info) {
    // Making a window and its swapchain takes long: the render thread draws the other
    // outputs meanwhile.
    std::unique_ptr<GfxOutput> output = info.CreateOutput(device);
    if (!output)
        return {};
    ScopedWriteLock lock(outputs.lock);
    return outputs.live.Insert(std::move(output));
}

bool GfxOutputManager::RetireOutput(GfxOutputID id, bool deferred) {
    if (!deferred)
        CheckMainThread("GfxOutputManager::RetireOutput called off the main thread without deferring");
    ScopedWriteLock lock(outputs.lock);
    if (outputs.live.Find(id) == nullptr)
        return false;
    if (outputs.inFrame) {
        // FrameFinished hands the output on; nothing waits here.
        if (outputs.retireAfterFrame.contains(id) || outputs.retireQueued.contains(id))
            return false;
        outputs.retireAfterFrame.insert(id);
        return true;
    }
    // The write lock keeps the render thread from starting a frame while the device drains.
    device.WaitIdle();
    outputs.retireAfterFrame.erase(id);
    if (deferred) {
        outputs.retireQueued.insert(id);
        TriggerAsyncCallback();
    } else {
        outputs.retireQueued.erase(id);
        outputs.live.Erase(id);
    }
    return true;
}

GfxFrameOutputImages GfxOutputManager::GetOutputImagesForFrame() const {
    ScopedReadLock lock(outputs.lock);
    outputs.inFrame = true;
    // The frame's two vectors are its only allocations.
    GfxFrameOutputImages frame;
    frame.ids.reserve(outputs.live.GetSize());
    frame.images.reserve(outputs.live.GetSize());
    for (auto const& entry : outputs.live.GetValues()) {
        GfxOutputID const id = outputs.live.GetKey(entry);
        // Asked for during the previous frame after its FrameFinished had handed the
        // retirements on.
        if (outputs.retireAfterFrame.contains(id))
            RetireOutputAsync(id);
        if (outputs.retireQueued.contains(id))
            continue;
        if (std::optional<GfxOutputImage> const image = entry.value->AcquireImage())
            frame.AddOutputImage(id, *image);
    }
    return frame;
}

void GfxOutputManager::FrameFinished(GfxFrameOutputImages const& frame, bool rendered) const {
    ReleaseFrameImages(frame, [rendered](size_t) { return rendered; });
}

void GfxOutputManager::FrameFinished(GfxFrameOutputImages const& frame, std::bitset<64> renderedImages) const {
    ReleaseFrameImages(frame, [renderedImages](size_t position) {
        return position < renderedImages.size() && renderedImages.test(position);
    });
}

uint64_t GfxOutputManager::GetOutputCount() const {
    ScopedReadLock lock(outputs.lock);
    return outputs.live.GetSize();
}

template <typename IsRendered>
void GfxOutputManager::ReleaseFrameImages(GfxFrameOutputImages const& frame, IsRendered isRendered) const {
    ScopedReadLock lock(outputs.lock);
    for (size_t i = 0; i < frame.ids.size(); ++i) {
        if (GfxOutput* output = outputs.live.Find(frame.ids[i]))
            output->ReleaseImage(isRendered(i));
    }
    outputs.inFrame = false;
    while (!outputs.retireAfterFrame.empty())
        RetireOutputAsync(*outputs.retireAfterFrame.begin());
}

void GfxOutputManager::RetireOutputAsync(GfxOutputID id) const {
    KESH_CHECK(outputs.retireAfterFrame.contains(id),
               "GfxOutputManager::RetireOutputAsync for an output whose retirement is not pending");
    device.WaitIdle();
    outputs.retireAfterFrame.erase(id);
    outputs.retireQueued.insert(id);
    // The request is an atomic count of the callable's own, safe from any thread.
    const_cast<GfxOutputManager*>(this)->TriggerAsyncCallback();
}

void GfxOutputManager::VisitOutput(GfxOutputID id, GfxOutputManagerVisitor& visitor) const {
    ScopedReadLock lock(outputs.lock);
    if (GfxOutput* output = outputs.live.Find(id))
        visitor.Visit(*output);
}

void GfxOutputManager::AsyncCallback() {
    boost::container::small_vector<std::unique_ptr<GfxOutput>, 1> retired;
    {
        ScopedWriteLock lock(outputs.lock);
        for (GfxOutputID const& id : outputs.retireQueued) {
            // Extract hands out nothing for an ID that went stale meanwhile.
            if (std::unique_ptr<GfxOutput> output = outputs.live.Extract(id))
                retired.push_back(std::move(output));
        }
        outputs.retireQueued.clear();
    }
    // Destroying a window and its swapchain takes long: the render thread goes on meanwhile.
    for (std::unique_ptr<GfxOutput>& output : retired)
        output.reset();
}

}  // namespace kesh
