// Uploads through the transfer manager on lavapipe: vertex data of 4 KiB to 16 MiB started
// and finished on 1 and 4 threads, against a plain memcpy of the same bytes (an upload copies
// them twice: into staging memory, then on the device), and RGBA8 images with generated mip
// chains. A frame's garbage pass runs after every finish, as the render loop runs one per
// frame; the new* counters count buffers and images created after the warm-up round, which
// should be none. Run with VK_DRIVER_FILES pointing at lavapipe's driver file.
#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/TransferManager.h"

#include "BenchVulkanDevice.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace kesh {
namespace {

using bench::GetBenchDevice;

// The managers of one run, shared by its threads.
struct Managers {
    explicit Managers(VulkanLogicalDevice& device) {
        images = ImageManager::Create(device, groundsKeeper);
        buffers = std::make_unique<BufferManager>(device, groundsKeeper);
        if (images != nullptr)
            transfers = TransferManager::Create(device, groundsKeeper, *images, *buffers);
    }
    ~Managers() {
        transfers.reset();
        buffers.reset();
        images.reset();
    }

    // Buffers and images made so far, in use or kept for reuse.
    uint64_t CountResources() const {
        BufferManager::Stats const bufferStats = buffers->GetStats();
        ImageManager::Stats const imageStats = images->GetStats();
        return bufferStats.staging.hotCount + bufferStats.staging.coldCount + bufferStats.vertex.hotCount +
               bufferStats.vertex.coldCount + imageStats.numHotImages + imageStats.numColdImages;
    }

    GroundsKeeper groundsKeeper;
    std::unique_ptr<ImageManager> images;
    std::unique_ptr<BufferManager> buffers;
    std::unique_ptr<TransferManager> transfers;
};

std::unique_ptr<Managers> shared;
uint64_t warmResources = 0;

void SetUpManagers(benchmark::State const&) {
    if (VulkanLogicalDevice* device = GetBenchDevice())
        shared = std::make_unique<Managers>(*device);
}

// As many uploads of the size in flight at once as there are threads, so that each thread
// finds a staging and a vertex buffer kept for it.
void SetUpWarmManagers(benchmark::State const& state) {
    SetUpManagers(state);
    if (shared == nullptr || shared->transfers == nullptr)
        return;
    std::vector<uint8_t> const bytes(static_cast<size_t>(state.range(0)), 0x5a);
    std::vector<TransferHandle<VertexHandle>> warmUp;
    for (int thread = 0; thread < state.threads(); ++thread)
        warmUp.push_back(shared->transfers->UploadVertices(bytes.data(), bytes.size()));
    for (TransferHandle<VertexHandle> const& transfer : warmUp)
        shared->transfers->FinishTransfer(transfer);
    warmUp.clear();
    shared->groundsKeeper.RecycleGarbage();
    warmResources = shared->CountResources();
}

void TearDownManagers(benchmark::State const&) {
    shared.reset();
}

bool Usable(benchmark::State& state) {
    if (shared != nullptr && shared->transfers != nullptr)
        return true;
    state.SkipWithError("no Vulkan device: set VK_DRIVER_FILES to lavapipe's driver file");
    return false;
}

void UploadAndFinish(std::vector<uint8_t> const& bytes) {
    TransferHandle<VertexHandle> const transfer = shared->transfers->UploadVertices(bytes.data(), bytes.size());
    VertexHandle const vertices = shared->transfers->FinishTransfer(transfer);
    benchmark::DoNotOptimize(vertices.GetID());
}

void BM_UploadVertices(benchmark::State& state) {
    if (!Usable(state))
        return;
    std::vector<uint8_t> const bytes(static_cast<size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        UploadAndFinish(bytes);
        shared->groundsKeeper.RecycleGarbage();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
    if (state.thread_index() == 0)
        state.counters["newResources"] = static_cast<double>(shared->CountResources() - warmResources);
}
BENCHMARK(BM_UploadVertices)
    ->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)
    ->Threads(1)->Threads(4)
    ->Setup(SetUpWarmManagers)->Teardown(TearDownManagers)
    ->UseRealTime();

// The baseline: the bytes copied once on the host.
void BM_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> const source(static_cast<size_t>(state.range(0)), 0x5a);
    std::vector<uint8_t> destination(source.size());
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), source.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Threads(1)->Threads(4)->UseRealTime();

void BM_UploadMippedImage(benchmark::State& state) {
    if (!Usable(state))
        return;
    ImageFormat format;
    format.width = format.height = static_cast<uint32_t>(state.range(0));
    format.format = vk::Format::eR8G8B8A8Unorm;
    format.mips = true;
    std::vector<uint8_t> const texels(size_t{format.width} * format.height * 4, 0x80);
    auto const uploadAndFinish = [&] {
        {
            ImageHandle const image =
                shared->transfers->FinishTransfer(shared->transfers->UploadImage(texels.data(), texels.size(), format));
            benchmark::DoNotOptimize(image.GetID());
        }
        // The image is let go first, so that this pass makes it cold for the next upload.
        shared->groundsKeeper.RecycleGarbage();
    };
    uploadAndFinish();
    uint64_t const warm = shared->CountResources();
    for (auto _ : state)
        uploadAndFinish();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(texels.size()));
    state.counters["newResources"] = static_cast<double>(shared->CountResources() - warm);
}
BENCHMARK(BM_UploadMippedImage)->Arg(256)->Arg(2048)->Setup(SetUpManagers)->Teardown(TearDownManagers)->UseRealTime();

}  // namespace
}  // namespace kesh
