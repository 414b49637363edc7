#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanDescriptorPool.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderProgramInfo.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderReflectionInfo.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace kesh {

class ShaderManager;
class VulkanLogicalDevice;

// A linked set of shader modules, one per stage, with what pipelines and descriptor sets are
// made from: the merged reflection, one descriptor-set layout per set number (sets numbered
// from 0 without gaps) with its descriptor counts, the immutable samplers the layouts bake in
// and at most one push-constant range, which ends at or before byte 128. Holding the module
// handles keeps the modules alive. Never changed after Create: read from any thread without a
// lock. The shader manager creates and destroys it.
class ShaderProgram {
public:
    // Push-constant data ends at or before this byte, whatever the device allows.
    static constexpr uint32_t kMaxPushConstantBytes = 128;
    // The most descriptors a variable-count binding is given.
    static constexpr uint32_t kMaxVariableDescriptorCount = 512;

    // Resolves the modules through the manager, reflects them and makes the set layouts, with
    // the immutable samplers of the image manager that the manager hands on. Null, after
    // error lines, when a module handle doesn't resolve, a module can't be reflected, a set
    // number is skipped, an immutable sampler names a runtime-sized array, the device
    // refuses a layout, or the push constants end beyond byte 128 or leave gaps between the
    // members that the stages use.
    static std::unique_ptr<ShaderProgram> Create(VulkanLogicalDevice const& device, ShaderManager const& manager,
                                                 ArrayProxy<ModuleHandle const> moduleHandles,
                                                 ArrayProxy<ShaderImmutableSampler const> samplers);

    // The count a variable-count binding of `type` is given: at most 512, at most what the
    // device reported for the layout, and at most the device's per-stage limit of the type's
    // kind (samplers, sampled images, storage images, uniform or storage buffers).
    static uint32_t CapVariableDescriptorCount(vk::DescriptorType type, uint32_t maxSupportedCount,
                                               vk::PhysicalDeviceLimits const& limits);

    // Destroys the set layouts, then lets the module handles go.
    ~ShaderProgram();
    ShaderProgram(ShaderProgram const&) = delete;
    ShaderProgram& operator=(ShaderProgram const&) = delete;

    VulkanLogicalDevice const* device;
    ShaderReflectionInfo reflection;
    std::vector<ModuleHandle> modules;
    // The bindings' immutable-sampler pointers point into this list.
    std::vector<vk::Sampler> immutableSamplers;
    // Per set number, the bindings sorted by binding number.
    std::vector<std::vector<vk::DescriptorSetLayoutBinding>> setBindings;
    // Per set number, the layout, its descriptor counts and its variable count.
    std::vector<VulkanDescriptorSet::CreateInfo> setCreateInfos;
    // Stage flags always all stages.
    std::vector<vk::PushConstantRange> pushConstantRanges;

private:
    explicit ShaderProgram(VulkanLogicalDevice const& owner) : device(&owner) {}

    // Steps of Create; each false after its error line.
    bool AddModules(ShaderManager const& manager, ArrayProxy<ModuleHandle const> moduleHandles);
    bool CollectBindings(ShaderManager const& manager, ArrayProxy<ShaderImmutableSampler const> samplers);
    void CollectPushConstantRanges();
    bool CreateSetLayouts();
    bool CheckPushConstantRanges();
};

}  // namespace kesh
