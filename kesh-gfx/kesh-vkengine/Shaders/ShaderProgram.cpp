/*
 * Turns a list of shader module handles into the Vulkan objects that pipelines and descriptor sets
 * need. Data moves one way through the steps of Create: modules are merged into the reflection,
 * the reflection becomes binding lists per set and push-constant ranges, and the sorted lists
 * become descriptor-set layouts. The steps share their results through the program's members, so
 * their order matters: the layouts need sorted bindings whose sampler pointers are final. A step
 * that fails logs its reason and returns false, and Create then drops the half-built program,
 * whose destructor frees the layouts made so far.
 */
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderProgram.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanShaderModule.h"
#include "kesh-gfx/kesh-vkll/Samplers/ISamplerSource.h"
#include "kesh-gfx/kesh-vkll/Samplers/VulkanSampler.h"

#include <algorithm>

namespace kesh {
namespace {

void LogProgramError(char const* text) {
    Logger::Instance().Print(LogLevel::Error, text);
}

// Where a binding's immutable samplers start in the program's list, kept as an index while
// the list still grows.
struct SamplerSlice {
    uint32_t set = 0;
    uint32_t binding = 0;
    size_t first = 0;
};

}  // namespace

std::unique_ptr<ShaderProgram> ShaderProgram::Create(VulkanLogicalDevice const& device, ShaderManager const& manager,
                                                     ArrayProxy<ModuleHandle const> moduleHandles,
                                                     ArrayProxy<ShaderImmutableSampler const> samplers) {
    // A failed step leaves the destructor to undo what was made.
    std::unique_ptr<ShaderProgram> program(new ShaderProgram(device));
    // The short circuit matters: bindings are read from the merged reflection, which is complete
    // only once every module has been found and amended.
    if (!program->AddModules(manager, moduleHandles) || !program->CollectBindings(manager, samplers))
        return nullptr;
    program->CollectPushConstantRanges();
    // Reflection order says nothing about binding numbers, yet CreateSetLayouts takes the last
    // element as the highest binding. Sorting moves whole structs, so each binding keeps its own
    // immutable-sampler pointer.
    for (std::vector<vk::DescriptorSetLayoutBinding>& bindings : program->setBindings) {
        std::sort(bindings.begin(), bindings.end(),
                  [](auto const& a, auto const& b) { return a.binding < b.binding; });
    }
    // The push-constant check comes last, so a program refused there already owns its layouts and
    // relies on the destructor to free them.
    if (!program->CreateSetLayouts() || !program->CheckPushConstantRanges())
        return nullptr;
    return program;
}

// Takes the smallest of three numbers. With 1000 reported by the device and a per-stage limit of
// 256 sampled images, a sampled-image binding gets min(512, 1000) = 512, then min(512, 256) = 256.
uint32_t ShaderProgram::CapVariableDescriptorCount(vk::DescriptorType type, uint32_t maxSupportedCount,
                                                   vk::PhysicalDeviceLimits const& limits) {
    uint32_t count = std::min(kMaxVariableDescriptorCount, maxSupportedCount);
    using T = vk::DescriptorType;
    switch (type) {
        case T::eSampler:
        case T::eCombinedImageSampler:
            return std::min(count, limits.maxPerStageDescriptorSamplers);
        case T::eSampledImage:
            return std::min(count, limits.maxPerStageDescriptorSampledImages);
        case T::eStorageImage:
            return std::min(count, limits.maxPerStageDescriptorStorageImages);
        // Dynamic buffers count against the same per-stage limit as plain ones, so both kinds
        // share a case. The same holds for storage buffers below.
        case T::eUniformBuffer:
        case T::eUniformBufferDynamic:
            return std::min(count, limits.maxPerStageDescriptorUniformBuffers);
        case T::eStorageBuffer:
        case T::eStorageBufferDynamic:
            return std::min(count, limits.maxPerStageDescriptorStorageBuffers);
        // The remaining types, acceleration structures among them, have no per-stage field in
        // these limits and keep the first cap.
        default:
            return count;
    }
}

ShaderProgram::~ShaderProgram() {
    // After a failed CreateSetLayouts the later entries still hold null layouts, which Vulkan
    // ignores on destruction. The device is kept as a plain pointer and is used here, so it must
    // outlive the program.
    for (VulkanDescriptorSet::CreateInfo const& info : setCreateInfos)
        device->device.destroyDescriptorSetLayout(info.layout, nullptr, device->GetDispatcher());
}

bool ShaderProgram::AddModules(ShaderManager const& manager, ArrayProxy<ModuleHandle const> moduleHandles) {
    for (ModuleHandle const& handle : moduleHandles) {
        VulkanShaderModule const* module = manager.FindModuleForHandle(handle);
        if (module == nullptr) {
            LogProgramError("Failed creating ShaderProgram, shader module was not found.");
            return false;
        }
        // The handle is stored, not the module pointer, because holding the handle is what keeps
        // the module alive after this loop.
        modules.push_back(handle);
        // Reflection writes its own error line.
        if (!reflection.Amend(module->code, module->stage))
            return false;
    }
    return true;
}

bool ShaderProgram::CollectBindings(ShaderManager const& manager, ArrayProxy<ShaderImmutableSampler const> samplers) {
    std::vector<SamplerSlice> slices;
    // A later kind at the same set and binding overwrites type, count and stages.
    auto addKind = [&](auto const& records, vk::DescriptorType type) {
        for (auto const& record : records) {
            // Set numbers index the outer list directly. If the first record names set 2, sets 0
            // and 1 are created empty, and they stay empty unless another record fills them;
            // CreateSetLayouts rejects a set left empty.
            if (setBindings.size() <= record.set)
                setBindings.resize(record.set + 1);
            std::vector<vk::DescriptorSetLayoutBinding>& bindings = setBindings[record.set];
            auto binding = std::find_if(bindings.begin(), bindings.end(),
                                        [&](auto const& b) { return b.binding == record.binding; });
            if (binding == bindings.end())
                binding = bindings.insert(bindings.end(), vk::DescriptorSetLayoutBinding().setBinding(record.binding));
            binding->descriptorType = type;
            // A size of 0 marks a runtime-sized array. It stays 0 here and gets its real count in
            // CreateSetLayouts, once the device has reported a maximum.
            binding->descriptorCount = static_cast<uint32_t>(record.arraySize);
            binding->stageFlags = vk::ShaderStageFlags(record.stages);
            // Immutable samplers are looked up for combined image samplers alone; the other kinds
            // are finished at this point.
            if (type != vk::DescriptorType::eCombinedImageSampler)
                continue;

            binding->pImmutableSamplers = nullptr;
            auto immutable = std::find_if(samplers.begin(), samplers.end(), [&](ShaderImmutableSampler const& s) {
                return s.set == record.set && s.binding == record.binding;
            });
            // A runtime-sized array that no stage uses passes without its immutable sampler
            // instead of failing the program.
            if (immutable == samplers.end() || (binding->descriptorCount == 0 && !binding->stageFlags))
                continue;
            // A runtime-sized array has no count yet that samplers could be stored for.
            if (binding->descriptorCount == 0) {
                Logger::Instance().Print(LogLevel::Error,
                                         "Failed creating ShaderProgram, immutable sampler on the runtime-sized array "
                                         "at set ",
                                         record.set, " binding ", record.binding, ".");
                return false;
            }
            VulkanSampler const* sampler = manager.GetImageManager().FindSampler(immutable->state);
            if (sampler == nullptr) {
                LogProgramError("Failed creating ShaderProgram, immutable sampler was not found.");
                return false;
            }
            // The start is noted before the copies are appended. If the first sampler binding is
            // an array of 4 and the next a single sampler, their slices start at 0 and 4.
            slices.push_back({record.set, record.binding, immutableSamplers.size()});
            // Vulkan reads one sampler handle per array element, so the same handle is repeated
            // descriptorCount times.
            immutableSamplers.insert(immutableSamplers.end(), binding->descriptorCount, sampler->GetHandle());
        }
        return true;
    };
    using T = vk::DescriptorType;
    // The order of the kinds decides which one wins a shared set and binding: a storage buffer
    // replaces a uniform buffer there. The first kind that fails stops the chain.
    bool const collected = addKind(reflection.uniformBuffers, T::eUniformBuffer) &&
                           addKind(reflection.storageBuffers, T::eStorageBuffer) &&
                           addKind(reflection.storageImages, T::eStorageImage) &&
                           addKind(reflection.sampledImages, T::eCombinedImageSampler) &&
                           addKind(reflection.separateImages, T::eSampledImage) &&
                           addKind(reflection.separateSamplers, T::eSampler) &&
                           addKind(reflection.accelerationStructures, T::eAccelerationStructureKHR);
    if (!collected)
        return false;

    // The list has stopped growing: point each binding at its own copies.
    for (SamplerSlice const& slice : slices) {
        for (vk::DescriptorSetLayoutBinding& binding : setBindings[slice.set]) {
            // From here on the sampler list must not grow, since a reallocation would leave these
            // pointers dangling.
            if (binding.binding == slice.binding)
                binding.pImmutableSamplers = immutableSamplers.data() + slice.first;
        }
    }
    return true;
}

void ShaderProgram::CollectPushConstantRanges() {
    for (ShaderReflectionInfo::Member const& member : reflection.pushConstants) {
        // Giving every range all stages makes their flags equal, so whether two ranges join
        // depends on their offsets alone.
        pushConstantRanges.emplace_back(vk::ShaderStageFlagBits::eAll, static_cast<uint32_t>(member.offset),
                                        static_cast<uint32_t>(member.size));
    }
    // Joins ranges that follow each other, searching again from the start after each join.
    bool merged = true;
    // Each join removes one range, so the loop ends. Members at {64, size 16} and {0, size 64}
    // join into {0, size 80} whatever their order, while {0, size 16} and {32, size 16} stay apart
    // and are later refused as a gap.
    while (merged) {
        merged = false;
        for (size_t a = 0; a < pushConstantRanges.size() && !merged; ++a) {
            for (size_t b = 0; b < pushConstantRanges.size(); ++b) {
                vk::PushConstantRange& first = pushConstantRanges[a];
                vk::PushConstantRange const& next = pushConstantRanges[b];
                if (a == b || first.stageFlags != next.stageFlags || next.offset != first.offset + first.size)
                    continue;
                // The size must be added before the erase, because next refers to the element
                // being removed. The erase also shifts the elements behind it, so neither
                // reference nor index is used again before the search restarts.
                first.size += next.size;
                pushConstantRanges.erase(pushConstantRanges.begin() + static_cast<ptrdiff_t>(b));
                merged = true;
                break;
            }
        }
    }
}

bool ShaderProgram::CreateSetLayouts() {
    vk::DispatchLoaderDynamic const& d = device->GetDispatcher();
    vk::PhysicalDeviceLimits const& limits = device->physicalDevice->properties.properties.limits;
    // All entries exist before the first layout is made, so a set number indexes both lists and
    // the entries not reached yet hold null layouts.
    setCreateInfos.resize(setBindings.size());
    bool const variableCountEnabled = device->requirements.AreFeaturesEnabled(
        vk::PhysicalDeviceVulkan12Features().setDescriptorBindingVariableDescriptorCount(true));

    for (size_t set = 0; set < setBindings.size(); ++set) {
        std::vector<vk::DescriptorSetLayoutBinding>& bindings = setBindings[set];
        // This has to come before back(), which needs a non-empty list.
        if (bindings.empty()) {
            LogProgramError("Descriptor set layout creation failed, set indices cannot be skipped.");
            return false;
        }
        // Vulkan allows a variable descriptor count only on the binding with the highest number,
        // which the sorting in Create has put last.
        vk::DescriptorSetLayoutBinding& last = bindings.back();
        // A runtime-sized array that some stage uses.
        bool const variableCount = variableCountEnabled && last.descriptorCount == 0 && last.stageFlags;
        // When the flags are passed on, Vulkan expects one entry per binding, so the bindings
        // before the last get empty flags.
        std::vector<vk::DescriptorBindingFlags> flags(bindings.size());
        vk::DescriptorSetLayoutBindingFlagsCreateInfo flagsInfo;
        vk::DescriptorSetLayoutCreateInfo layoutInfo({}, bindings);
        vk::DescriptorSetVariableDescriptorCountLayoutSupport variableSupport;
        vk::DescriptorSetLayoutSupport support;
        if (variableCount) {
            flags.back() = vk::DescriptorBindingFlagBits::eVariableDescriptorCount;
            flagsInfo.setBindingFlags(flags);
            layoutInfo.pNext = &flagsInfo;
            // Chaining this struct makes the support query below also report the largest count the
            // device accepts for the last binding.
            support.pNext = &variableSupport;
        }

        // The query must precede creation: its answer determines the count that the layout is
        // created with.
        device->device.getDescriptorSetLayoutSupport(&layoutInfo, &support, d);
        if (!support.supported) {
            LogProgramError("Descriptor set layout creation failed, layout not supported on current device.");
            return false;
        }
        VulkanDescriptorSet::CreateInfo& createInfo = setCreateInfos[set];
        if (variableCount) {
            uint32_t const count =
                CapVariableDescriptorCount(last.descriptorType, variableSupport.maxVariableDescriptorCount, limits);
            // layoutInfo points at the bindings list rather than a copy, so writing the count
            // through this reference also changes what the create call below reads.
            last.descriptorCount = count;
            createInfo.variableDescriptorCount = count;
        }
        vk::Result const result = device->device.createDescriptorSetLayout(&layoutInfo, nullptr, &createInfo.layout, d);
        if (result != vk::Result::eSuccess) {
            // Resetting the handle keeps the destructor from passing on whatever the failed call
            // may have left there.
            createInfo.layout = nullptr;
            Logger::Instance().Print(LogLevel::Error, "Descriptor set layout creation failed, error: ",
                                     vk::to_string(result));
            return false;
        }
        for (vk::DescriptorSetLayoutBinding const& binding : bindings) {
            for (VulkanDescriptorSet::Sizes::Entry const& entry : VulkanDescriptorSet::Sizes::GetEntries()) {
                // Each entry pairs a descriptor type with a pointer to the matching counter in
                // sizes. Two uniform buffer bindings with counts 1 and 3 add 4 to that counter; a
                // variable-count binding adds its capped count, as that was filled in above.
                if (entry.type == binding.descriptorType)
                    createInfo.sizes.*entry.count += binding.descriptorCount;
            }
        }
    }
    return true;
}

bool ShaderProgram::CheckPushConstantRanges() {
    for (vk::PushConstantRange const& range : pushConstantRanges) {
        // The end of the range is what counts: offset 112 with size 16 ends at 128 and passes,
        // with size 32 it ends at 144 and fails.
        if (range.offset + range.size > kMaxPushConstantBytes) {
            LogProgramError("Failed creating ShaderProgram, the shader's PushConstants structure is too large.");
            return false;
        }
    }
    if (pushConstantRanges.size() <= 1)
        return true;
    // Sorted by offset, each range's neighbour is the next one in the struct, so the space between
    // the two is the gap to report.
    std::sort(pushConstantRanges.begin(), pushConstantRanges.end(),
              [](auto const& a, auto const& b) { return a.offset < b.offset; });
    ScopedLog scope(Logger::Instance(), LogLevel::Error,
                    "Failed creating ShaderProgram. PushConstants struct contains unused ranges:");
    // Prints one line per neighbouring pair. Ranges {0, size 16} and {32, size 16} give "[16 ..
    // 32)", with the end excluded.
    for (size_t i = 0; i + 1 < pushConstantRanges.size(); ++i) {
        vk::PushConstantRange const& range = pushConstantRanges[i];
        Logger::Instance().Print(LogLevel::Error, "- Bytes: [", range.offset + range.size, " .. ",
                                 pushConstantRanges[i + 1].offset, ")");
    }
    return false;
}

}  // namespace kesh
