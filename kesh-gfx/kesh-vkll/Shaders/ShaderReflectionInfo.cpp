/*
 * Reads SPIR-V modules with SPIRV-Cross and merges what they declare into one description of the
 * whole program. Amend parses a module, asks which interface variables its entry point really
 * uses, then passes that set and each kind of resource to the helpers. These find the record for a
 * binding or create it, then widen it with maxima and ORed stage bits. Push constants go their own
 * way, through the byte ranges the module accesses. Since each call adds to what is already there,
 * one object should see only the modules of one program.
 */
#include "kesh-gfx/kesh-vkll/Shaders/ShaderReflectionInfo.h"

#include "kesh-core/Logging/Logger.h"

#include <spirv_cross/spirv_cross.hpp>

#include <algorithm>
#include <exception>
#include <unordered_set>

namespace kesh {

namespace {

using MemberType = ShaderReflectionInfo::MemberType;
using VariableSet = std::unordered_set<spirv_cross::VariableID>;

// The order of the checks matters. A mat4 has 4 columns, so it must be recognised before the test
// that sends all other matrices to Other: a mat3, with 3 columns, ends there. What remains is a
// scalar or vector, told apart by its component count, so an ivec2 gives Int2. Unsigned ints have
// a base type of their own and leave at the second test. Arrays are classified by their element.
MemberType GetMemberType(spirv_cross::SPIRType const& type) {
    using Base = spirv_cross::SPIRType::BaseType;
    bool const isFloat = type.basetype == Base::Float;
    bool const isInt = type.basetype == Base::Int;
    if (type.basetype == Base::Struct)
        return MemberType::Struct;
    if (!isFloat && !isInt)
        return MemberType::Other;
    if (isFloat && type.vecsize == 4 && type.columns == 4)
        return MemberType::Float4x4;
    if (type.columns != 1)
        return MemberType::Other;
    switch (type.vecsize) {
    case 1: return isFloat ? MemberType::Float : MemberType::Int;
    case 2: return isFloat ? MemberType::Float2 : MemberType::Int2;
    case 3:
        if (type.width == 32)
            return isFloat ? MemberType::Float3 : MemberType::Int3;
        return isFloat ? MemberType::Float3Other : MemberType::Int3Other;
    case 4: return isFloat ? MemberType::Float4 : MemberType::Int4;
    default: return MemberType::Other;
    }
}

// 1 for a single value, else the first size of the type's array list (0 when runtime-sized).
uint64_t GetArraySize(spirv_cross::SPIRType const& type) {
    return type.array.empty() ? 1 : type.array.front();
}

ShaderReflectionInfo::Member MakeMember(spirv_cross::Compiler const& compiler, spirv_cross::SPIRType const& block,
                                        uint32_t blockTypeID, uint32_t index, uint32_t offset) {
    // The block lists its members' types, but their names are stored under the type's id, so both
    // the block and blockTypeID are needed. The returned list fills Member by position and must
    // follow the order of its fields.
    spirv_cross::SPIRType const& memberType = compiler.get_type(block.member_types[index]);
    return {String(compiler.get_member_name(blockTypeID, index)), static_cast<uint32_t>(GetMemberType(memberType)),
            offset, compiler.get_declared_struct_member_size(block, index), GetArraySize(memberType)};
}

template <typename List>
auto FindBinding(List& list, uint32_t set, uint32_t binding) {
    // Gives the list's end when no record has this set and binding; callers must check that before
    // using the result.
    return std::find_if(list.begin(), list.end(),
        [&](auto const& record) { return record.set == set && record.binding == binding; });
}

template <typename List>
void AmendBuffers(List& buffers, spirv_cross::Compiler const& compiler,
                  spirv_cross::SmallVector<spirv_cross::Resource> const& resources, VariableSet const& active,
                  vk::ShaderStageFlagBits stage) {
    for (spirv_cross::Resource const& resource : resources) {
        uint32_t const set = compiler.get_decoration(resource.id, spv::DecorationDescriptorSet);
        uint32_t const binding = compiler.get_decoration(resource.id, spv::DecorationBinding);
        // A resource that is declared but not used still gets a record, but adds neither a count
        // nor a stage bit. If the vertex stage (0x1) uses a buffer that the fragment stage only
        // declares, stages stays 0x1; if both use it, it becomes 0x11.
        bool const isActive = active.count(resource.id) != 0;
        auto record = FindBinding(buffers, set, binding);
        if (record == buffers.end()) {
            ShaderReflectionInfo::Buffer& added = buffers.emplace_back();
            added.set = set;
            added.binding = binding;
            // Adding an element may move the list's storage, which invalidates the iterator found
            // earlier, so it is taken again from the new end.
            record = buffers.end() - 1;
        }
        // base_type_id is the block struct itself, which carries the members and their offsets.
        // The array dimensions belong to type_id, which is why the count below is read from there.
        spirv_cross::SPIRType const& block = compiler.get_type(resource.base_type_id);
        record->name = String(compiler.get_name(resource.id));
        record->typeName = String(compiler.get_name(resource.base_type_id));
        if (isActive)
            record->arraySize = std::max(record->arraySize, GetArraySize(compiler.get_type(resource.type_id)));
        // Stages may declare the same block with different lengths; the largest one is kept. A
        // runtime-sized array at the end adds nothing: a uint followed by float data[] counts as 4
        // bytes.
        record->size = std::max<uint64_t>(record->size, compiler.get_declared_struct_size(block));
        record->members.reserve(block.member_types.size());
        for (uint32_t i = 0; i < block.member_types.size(); ++i) {
            uint32_t const offset = compiler.type_struct_member_offset(block, i);
            bool const listed = std::any_of(record->members.begin(), record->members.end(),
                [&](auto const& member) { return member.offset == offset; });
            if (!listed)
                record->members.push_back(MakeMember(compiler, block, resource.base_type_id, i, offset));
        }
        if (isActive)
            record->stages |= static_cast<uint32_t>(stage);
    }
}

template <typename List>
void AmendResources(List& records, spirv_cross::Compiler const& compiler,
                    spirv_cross::SmallVector<spirv_cross::Resource> const& resources, VariableSet const& active,
                    vk::ShaderStageFlagBits stage) {
    for (spirv_cross::Resource const& resource : resources) {
        uint32_t const set = compiler.get_decoration(resource.id, spv::DecorationDescriptorSet);
        uint32_t const binding = compiler.get_decoration(resource.id, spv::DecorationBinding);
        bool const isActive = active.count(resource.id) != 0;
        uint64_t const count = isActive ? GetArraySize(compiler.get_type(resource.type_id)) : 0;
        uint32_t const stages = isActive ? static_cast<uint32_t>(stage) : 0;
        auto record = FindBinding(records, set, binding);
        if (record == records.end()) {
            // An unused resource starts with count 0 and no stages, and a later stage can raise
            // both. If the fragment stage then uses it as an array of 4, the count becomes max(0,
            // 4) = 4 and stages 0x10. The values are given in the order of Resource's fields.
            records.push_back({String(compiler.get_name(resource.id)), set, binding, count, stages});
            continue;
        }
        record->arraySize = std::max(record->arraySize, count);
        record->stages |= stages;
    }
}

void AmendPushConstants(ShaderReflectionInfo& info, spirv_cross::Compiler const& compiler,
                        spirv_cross::SmallVector<spirv_cross::Resource> const& blocks) {
    for (spirv_cross::Resource const& resource : blocks) {
        spirv_cross::SmallVector<spirv_cross::BufferRange> const ranges = compiler.get_active_buffer_ranges(resource.id);
        // The size is measured from byte 0 of the block, not from the first used member. With a
        // mat4 at 0 and a vec4 at 64 of which only the vec4 is used, the range is 64 + 16, so the
        // size is 80.
        for (spirv_cross::BufferRange const& range : ranges)
            info.pushConstantSize = std::max<uint64_t>(info.pushConstantSize, range.offset + range.range);
        spirv_cross::SPIRType const& block = compiler.get_type(resource.base_type_id);
        info.pushConstants.reserve(block.member_types.size());
        for (uint32_t i = 0; i < block.member_types.size(); ++i) {
            uint32_t const offset = compiler.type_struct_member_offset(block, i);
            size_t const size = compiler.get_declared_struct_member_size(block, i);
            bool const used = std::any_of(ranges.begin(), ranges.end(),
                [&](auto const& range) { return range.offset == offset && range.range == size; });
            bool const listed = std::any_of(info.pushConstants.begin(), info.pushConstants.end(),
                [&](auto const& member) { return member.offset == offset; });
            if (used && !listed)
                info.pushConstants.push_back(MakeMember(compiler, block, resource.base_type_id, i, offset));
        }
    }
}

}  // namespace

bool ShaderReflectionInfo::Amend(ArrayProxy<unsigned int const> spirv, vk::ShaderStageFlagBits stage) {
    // The reflection library reports malformed modules by throwing; none of that leaves here.
    try {
        // The size is a count of 32-bit words, not bytes. Parsing happens in this constructor, so
        // words that are not SPIR-V throw before any list has been touched.
        spirv_cross::Compiler const compiler(spirv.data(), spirv.size());
        VariableSet const active = compiler.get_active_interface_variables();
        spirv_cross::ShaderResources const resources = compiler.get_shader_resources();

        // Constants are appended without matching, so an id that two stages declare is listed
        // twice.
        for (spirv_cross::SpecializationConstant const& constant : compiler.get_specialization_constants())
            specializationConstants.push_back({String(compiler.get_name(constant.id)), constant.constant_id});

        AmendBuffers(uniformBuffers, compiler, resources.uniform_buffers, active, stage);
        AmendBuffers(storageBuffers, compiler, resources.storage_buffers, active, stage);
        AmendResources(storageImages, compiler, resources.storage_images, active, stage);
        AmendResources(sampledImages, compiler, resources.sampled_images, active, stage);
        AmendResources(separateImages, compiler, resources.separate_images, active, stage);
        AmendResources(separateSamplers, compiler, resources.separate_samplers, active, stage);
        AmendResources(accelerationStructures, compiler, resources.acceleration_structures, active, stage);
        AmendPushConstants(*this, compiler, resources.push_constant_buffers);
        return true;
    } catch (std::exception const& error) {
        Logger::Instance().Print(LogLevel::Error, "Reflecting the ", vk::to_string(stage),
            " shader module failed: ", error.what());
        return false;
    }
}

}  // namespace kesh
