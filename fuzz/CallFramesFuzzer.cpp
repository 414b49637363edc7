// The check of an ELF image's call-frame information and the call-frame walk, over an image
// of any bytes and a stack snapshot of any registers and words: damaged or missing call-frame
// information, expressions of any operations, return addresses and frame records that point
// anywhere. The image stands mapped at address 0.
//
// Input: one byte, the number of stack words (0 to 255); the 17 registers, eight bytes each;
// the stack words; the rest is the image.
#include "fuzz/FuzzSupport.h"
#include "VeApi/Internal/Sampling/Native/Linux/CallFrameCheckLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/CallFrameWalkLinux.h"

#include <elfutils/libdw.h>
#include <libelf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using kesh::ThreadStopLinux;

// The rules of the one image, for code inside it.
class ImageRules : public kesh::ICallFrameSource {
public:
    ImageRules(Dwarf_CFI* rules, size_t size) : cfi(rules), imageSize(size) {}
    ~ImageRules() override {
        for (Dwarf_Frame* frame : frames)
            std::free(frame);
    }
    ImageRules(ImageRules const&) = delete;
    ImageRules& operator=(ImageRules const&) = delete;

    Dwarf_Frame_s* FindFrame(uint64_t pc) override {
        Dwarf_Frame* frame = nullptr;
        if (cfi == nullptr || !IsCode(pc) || dwarf_cfi_addrframe(cfi, pc, &frame) != 0)
            return nullptr;
        frames.push_back(frame);
        return frame;
    }

    bool IsCode(uint64_t address) override { return address < imageSize; }

private:
    Dwarf_CFI* cfi;
    size_t imageSize;
    std::vector<Dwarf_Frame*> frames;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    constexpr size_t kRegistersSize = ThreadStopLinux::kNumRegisters * sizeof(uint64_t);
    if (size < 1 + kRegistersSize)
        return 0;
    size_t const numWords = data[0];
    size_t const stackSize = numWords * sizeof(uint64_t);
    if (size < 1 + kRegistersSize + stackSize)
        return 0;
    kesh::StackSnapshotLinux snapshot;
    std::memcpy(snapshot.registers.values, data + 1, kRegistersSize);
    snapshot.base = snapshot.registers.GetStackPointer();
    snapshot.bytes = {data + 1 + kRegistersSize, stackSize};
    size_t const imageOffset = 1 + kRegistersSize + stackSize;
    // libelf may write to an image it reads from memory; the input may not be written.
    std::vector<char> image(data + imageOffset, data + size);

    elf_version(EV_CURRENT);
    Elf* elf = elf_memory(image.data(), image.size());
    // As the sampler does: rules that fail the check are never handed to libdw's lookup.
    Dwarf_CFI* cfi = elf != nullptr && kesh::HasSafeCallFrameRules(elf) ? dwarf_getcfi_elf(elf) : nullptr;
    uint64_t addresses[kesh::kMaxStackDepth];
    size_t count = 0;
    {
        ImageRules rules(cfi, image.size());
        count = kesh::WalkCallFrames(snapshot, rules, addresses);
    }
    KESH_FUZZ_CHECK(count >= 1 && count <= kesh::kMaxStackDepth);
    KESH_FUZZ_CHECK(addresses[0] == snapshot.registers.GetProgramCounter());
    if (cfi != nullptr)
        dwarf_cfi_end(cfi);
    if (elf != nullptr)
        elf_end(elf);
    return 0;
}
