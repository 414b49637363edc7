#pragma once

namespace kesh {

// A piece of recordable work, such as the recording of one pass.
class GfxTask {
public:
    virtual ~GfxTask() = default;
    virtual void Execute() = 0;
};

// Runs GfxTasks, on a thread of its choosing. The frame graph hands it one task per pass.
class GfxTaskProcessor {
public:
    virtual ~GfxTaskProcessor() = default;
    virtual void Process(GfxTask& task) = 0;
};

// Runs each task at once on the calling thread, so the tasks of a frame run one after the
// other on the render thread. Stateless.
class InlineGfxTaskProcessor : public GfxTaskProcessor {
public:
    // Returns once the task's Execute has returned.
    void Process(GfxTask& task) override;
};

}  // namespace kesh
