#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/String.h"

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <vector>

namespace kesh {

// What the pipeline and descriptor layouts of one shader program are built from, gathered
// over its modules one stage at a time: specialization constants, descriptor resources by
// kind with set, binding, count and using stages, and the push-constant members. It only
// grows. One thread at a time.
//
// Records of one kind are matched by (set, binding); a resource's count is the largest any
// using stage declares (0 when no stage uses it, and for runtime-sized arrays), its stages
// are the union of the stages that use it. Images and samplers keep the first stage's name,
// buffers take the last stage's names; members are matched by byte offset, the first seen
// wins. Names come from debug information and are empty without it.
struct ShaderReflectionInfo {
    // How a struct member is typed, as code that lays out its data needs it.
    enum class MemberType : uint32_t {
        Other = 0,  // unsigned ints, booleans, doubles, other matrices, images ...
        Struct = 1,
        Float = 2,
        Float2 = 3,
        Float3Other = 4,  // 3 components of another width than 32 bits
        Float3 = 5,
        Float4 = 6,
        Float4x4 = 7,
        Int = 8,
        Int2 = 9,
        Int3Other = 10,
        Int3 = 11,
        Int4 = 12,
    };

    struct SpecializationConstant {
        String name;
        uint32_t constantID = 0;
    };

    struct Resource {
        String name;
        uint32_t set = 0;
        uint32_t binding = 0;
        uint64_t arraySize = 0;
        uint32_t stages = 0;  // vk::ShaderStageFlagBits of the stages that use it
    };

    struct Member {
        String name;
        uint32_t type = 0;  // a MemberType
        uint64_t offset = 0;
        uint64_t size = 0;
        uint64_t arraySize = 0;
    };

    struct Buffer {
        String name;
        uint32_t set = 0;
        uint32_t binding = 0;
        uint64_t arraySize = 0;
        uint32_t stages = 0;
        String typeName;
        uint64_t size = 0;  // declared size of the block
        std::vector<Member> members;
    };

    // Merges one module's SPIR-V into the object. False, after one error line, when the words
    // can't be reflected (not SPIR-V, or a block member without an offset); the object may then
    // hold part of the stage.
    bool Amend(ArrayProxy<unsigned int const> spirv, vk::ShaderStageFlagBits stage);

    boost::container::small_vector<SpecializationConstant, 4> specializationConstants;
    boost::container::small_vector<Buffer, 4> uniformBuffers;
    boost::container::small_vector<Buffer, 4> storageBuffers;
    boost::container::small_vector<Resource, 1> storageImages;
    boost::container::small_vector<Resource, 8> sampledImages;  // combined image samplers
    boost::container::small_vector<Resource, 8> separateImages;
    boost::container::small_vector<Resource, 8> separateSamplers;
    boost::container::small_vector<Resource, 8> accelerationStructures;
    // The largest end of a push-constant range that some stage uses.
    uint64_t pushConstantSize = 0;
    // The push-constant members that some stage uses, one per byte offset.
    std::vector<Member> pushConstants;
};

}  // namespace kesh
