/*
 * Calls the task directly, so whatever Execute throws reaches the caller.
 */
#include "kesh-gfx/kesh-vkengine/Frame/GfxTaskProcessor.h"

namespace kesh {

void InlineGfxTaskProcessor::Process(GfxTask& task) {
    task.Execute();
}

}  // namespace kesh
