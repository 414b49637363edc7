#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "VeApi/Internal/Sampling/Native/Linux/ThreadStopLinux.h"
#include "VeApi/Internal/Sampling/Sampler/StackWalker.h"

struct Dwarf_Frame_s;

namespace kesh {

// What a stopped thread's stack held: its registers, and a copy of its stack from the stack
// pointer up, taken while it was stopped so that the walk can run after it goes on.
struct StackSnapshotLinux {
    ThreadStopLinux::Registers registers;
    uint64_t base = 0;  // the address bytes[0] was copied from
    std::span<unsigned char const> bytes;
    // Whether the stack may go on above the copy: it is as long as was asked, or ended where
    // the kernel stopped copying short of the stack's end. A copy read from the process that
    // is shorter than asked ended where the thread's readable memory did.
    bool mayEndInsideStack = false;

    // False for any address whose eight bytes don't all lie in the copy.
    bool ReadWord(uint64_t address, uint64_t& value) const {
        // Written so that no garbage address can wrap around the bounds.
        if (address < base || bytes.size() < sizeof(value) || address - base > bytes.size() - sizeof(value))
            return false;
        std::memcpy(&value, bytes.data() + (address - base), sizeof(value));
        return true;
    }
};

// Where a walk finds how to step from a frame to its caller.
class ICallFrameSource {
public:
    virtual ~ICallFrameSource() = default;
    // The call-frame rules of the code at `pc` (an address inside the instruction that runs
    // or makes the call), owned by the source and valid until the walk ends; null when none
    // is known: outside every module, in a module without call-frame information or with
    // damaged information there.
    virtual Dwarf_Frame_s* FindFrame(uint64_t pc) = 0;
    // Whether a return address may point there: inside executable memory (a module's code, or
    // a runtime's generated code).
    virtual bool IsCode(uint64_t address) = 0;
};

// Walks a stack snapshot from call-frame information (.eh_frame, .debug_frame), as code built
// without frame pointers needs. Writes the program counter, then each return address minus
// one (so that it lies inside the call), into `addresses`, innermost first; returns how many.
// A frame interrupted by a signal is given by its exact program counter. A register that the
// rules say is saved under the frame's stack pointer was popped by the epilogue already: it
// holds the caller's value (a copy starts at the stack pointer, so the slot isn't in it).
//
// A frame without rules steps by its frame record ([next frame pointer, return address] at
// the frame pointer) when one lies in the copy above the stack pointer; else, for the
// innermost frame only, by a return address on top of the stack that points into a module.
//
// The walk ends at the outermost frame (its return address is undefined, as at a thread's
// start), at a word it needs outside the copy, at an expression it doesn't evaluate, after
// kMaxStackDepth addresses, or at a caller whose stack pointer doesn't lie strictly above
// its callee's: stacks grow down, so a step that doesn't climb is corrupt. A walk that ends
// because the word it needs lies above a copy that may end inside the stack, or because the
// stack is full with frames still to come, ends in kStackCutAddress (MarkStackCut): the stack
// goes on, uncopied or untold.
//
// Where `bytesRead` is given, it is set to how far from its start the words the walk read
// reach into the copy: a copy of the same length with the same registers and the same bytes
// that far gives the same walk, while the call-frame information stays as it is.
size_t WalkCallFrames(StackSnapshotLinux const& snapshot, ICallFrameSource& source,
                      uint64_t (&addresses)[kMaxStackDepth], size_t* bytesRead = nullptr);

}  // namespace kesh
