#pragma once

namespace kesh {

class BufferManager;
class GroundsKeeper;
class ImageManager;
class PipelineManager;
class ShaderManager;
class SyncManager;
class TransferManager;

// The managers a frame, its frame graph and the recording of its passes use. The engine
// fills it from its own members and hands out copies; nothing here is owned.
struct GfxManagers {
    SyncManager* syncManager = nullptr;
    ShaderManager* shaderManager = nullptr;
    PipelineManager* pipelineManager = nullptr;
    ImageManager* imageManager = nullptr;
    BufferManager* bufferManager = nullptr;
    TransferManager* transferManager = nullptr;
    GroundsKeeper* groundsKeeper = nullptr;
};

}  // namespace kesh
