#include "VeApi/Internal/Sampling/Native/Linux/CallFrameWalkLinux.h"

#include <dwarf.h>
#include <elfutils/libdw.h>

#include <algorithm>

namespace kesh {

namespace {

using Registers = ThreadStopLinux::Registers;
constexpr size_t kNumRegisters = ThreadStopLinux::kNumRegisters;
constexpr size_t kStackPointer = ThreadStopLinux::kStackPointer;
constexpr size_t kFramePointer = ThreadStopLinux::kFramePointer;
constexpr size_t kProgramCounter = ThreadStopLinux::kProgramCounter;

// The registers of one frame, each either known or not.
struct FrameState {
    uint64_t values[kNumRegisters] = {};
    bool known[kNumRegisters] = {};
};

// The snapshot's copy as a walk reads it, noting whether a word it was asked for lay above
// the copy's end, and how far into the copy the words it read reach.
class StackCopy {
public:
    explicit StackCopy(StackSnapshotLinux const& taken) : snapshot(taken) {}

    bool ReadWord(uint64_t address, uint64_t& value) {
        if (snapshot.ReadWord(address, value)) {
            readEnd = std::max<size_t>(readEnd, static_cast<size_t>(address - snapshot.base) + sizeof(value));
            return true;
        }
        missedAboveEnd |= address >= snapshot.base;
        return false;
    }

    StackSnapshotLinux const& snapshot;
    bool missedAboveEnd = false;
    size_t readEnd = 0;
};

// The result of a rule's expression: a value, or the address the value is stored at.
struct Evaluated {
    uint64_t result = 0;
    bool isValue = false;
};

// Evaluates the DWARF expression of a call-frame rule over the callee's registers. The
// operations are those the rules of x86_64 code use (signal frames, PLT entries, realigned
// stacks) and plain arithmetic; any other, a register not known, a word outside the copy or
// a stack under- or overflow fails the evaluation rather than guess. `cfa` is null while
// the CFA itself is evaluated.
bool Evaluate(Dwarf_Op const* ops, size_t numOps, FrameState const& frame, uint64_t const* cfa, StackCopy& copy,
              Evaluated& evaluated) {
    constexpr size_t kMaxStack = 16;
    uint64_t stack[kMaxStack];
    size_t depth = 0;
    auto push = [&](uint64_t value) {
        if (depth == kMaxStack)
            return false;
        stack[depth++] = value;
        return true;
    };
    auto reg = [&](uint64_t number, uint64_t& value) {
        if (number >= kNumRegisters || !frame.known[number])
            return false;
        value = frame.values[number];
        return true;
    };
    evaluated.isValue = false;
    for (size_t i = 0; i < numOps; ++i) {
        Dwarf_Op const& op = ops[i];
        uint8_t const atom = op.atom;
        uint64_t value = 0;
        if (atom >= DW_OP_lit0 && atom <= DW_OP_lit31) {
            if (!push(atom - DW_OP_lit0))
                return false;
            continue;
        }
        if (atom >= DW_OP_breg0 && atom <= DW_OP_breg31) {
            if (!reg(atom - DW_OP_breg0, value) || !push(value + op.number))
                return false;
            continue;
        }
        if (atom >= DW_OP_reg0 && atom <= DW_OP_reg31) {
            // The value is in a register: a whole expression of its own.
            if (numOps != 1 || !reg(atom - DW_OP_reg0, value))
                return false;
            evaluated = {value, true};
            return true;
        }
        switch (atom) {
        case DW_OP_regx:
            if (numOps != 1 || !reg(op.number, value))
                return false;
            evaluated = {value, true};
            return true;
        case DW_OP_bregx:
            if (!reg(op.number, value) || !push(value + op.number2))
                return false;
            break;
        case DW_OP_const1u:
        case DW_OP_const1s:
        case DW_OP_const2u:
        case DW_OP_const2s:
        case DW_OP_const4u:
        case DW_OP_const4s:
        case DW_OP_const8u:
        case DW_OP_const8s:
        case DW_OP_constu:
        case DW_OP_consts:
            if (!push(op.number))
                return false;
            break;
        case DW_OP_call_frame_cfa:
            if (cfa == nullptr || !push(*cfa))
                return false;
            break;
        case DW_OP_deref:
            if (depth == 0 || !copy.ReadWord(stack[depth - 1], stack[depth - 1]))
                return false;
            break;
        case DW_OP_dup:
            if (depth == 0 || !push(stack[depth - 1]))
                return false;
            break;
        case DW_OP_drop:
            if (depth == 0)
                return false;
            --depth;
            break;
        case DW_OP_swap:
            if (depth < 2)
                return false;
            std::swap(stack[depth - 1], stack[depth - 2]);
            break;
        case DW_OP_over:
            if (depth < 2 || !push(stack[depth - 2]))
                return false;
            break;
        case DW_OP_plus_uconst:
            if (depth == 0)
                return false;
            stack[depth - 1] += op.number;
            break;
        case DW_OP_neg:
            if (depth == 0)
                return false;
            stack[depth - 1] = 0 - stack[depth - 1];
            break;
        case DW_OP_not:
            if (depth == 0)
                return false;
            stack[depth - 1] = ~stack[depth - 1];
            break;
        case DW_OP_plus:
        case DW_OP_minus:
        case DW_OP_mul:
        case DW_OP_and:
        case DW_OP_or:
        case DW_OP_xor:
        case DW_OP_shl:
        case DW_OP_shr:
        case DW_OP_shra:
        case DW_OP_eq:
        case DW_OP_ne:
        case DW_OP_lt:
        case DW_OP_le:
        case DW_OP_gt:
        case DW_OP_ge: {
            if (depth < 2)
                return false;
            uint64_t const b = stack[--depth];
            uint64_t const a = stack[depth - 1];
            auto const sa = static_cast<int64_t>(a);
            auto const sb = static_cast<int64_t>(b);
            uint64_t const shift = std::min<uint64_t>(b, 63);
            uint64_t r = 0;
            switch (atom) {
            case DW_OP_plus: r = a + b; break;
            case DW_OP_minus: r = a - b; break;
            case DW_OP_mul: r = a * b; break;
            case DW_OP_and: r = a & b; break;
            case DW_OP_or: r = a | b; break;
            case DW_OP_xor: r = a ^ b; break;
            case DW_OP_shl: r = b > 63 ? 0 : a << shift; break;
            case DW_OP_shr: r = b > 63 ? 0 : a >> shift; break;
            case DW_OP_shra: r = static_cast<uint64_t>(sa >> shift); break;
            case DW_OP_eq: r = sa == sb; break;
            case DW_OP_ne: r = sa != sb; break;
            case DW_OP_lt: r = sa < sb; break;
            case DW_OP_le: r = sa <= sb; break;
            case DW_OP_gt: r = sa > sb; break;
            case DW_OP_ge: r = sa >= sb; break;
            default: break;
            }
            stack[depth - 1] = r;
            break;
        }
        case DW_OP_stack_value:
            if (i + 1 != numOps)
                return false;
            evaluated.isValue = true;
            break;
        default:
            return false;
        }
    }
    if (depth == 0)
        return false;
    evaluated.result = stack[depth - 1];
    return true;
}

// The caller's registers by the frame's rules; false when its CFA can't be found.
bool StepByRules(Dwarf_Frame* rules, FrameState const& callee, StackCopy& copy, FrameState& caller) {
    Dwarf_Op* ops = nullptr;
    size_t numOps = 0;
    Evaluated cfa;
    if (dwarf_frame_cfa(rules, &ops, &numOps) != 0 || !Evaluate(ops, numOps, callee, nullptr, copy, cfa))
        return false;
    caller = FrameState();
    for (size_t number = 0; number < kNumRegisters; ++number) {
        Dwarf_Op memory[3];
        if (dwarf_frame_register(rules, static_cast<int>(number), memory, &ops, &numOps) != 0)
            continue;
        if (numOps == 0) {
            // No operations: the same value as in the callee when there are none at all,
            // else undefined.
            if (ops == nullptr) {
                caller.values[number] = callee.values[number];
                caller.known[number] = callee.known[number];
            }
            continue;
        }
        Evaluated rule;
        if (!Evaluate(ops, numOps, callee, &cfa.result, copy, rule))
            continue;
        if (rule.isValue) {
            caller.values[number] = rule.result;
            caller.known[number] = true;
        } else if (rule.result < callee.values[kStackPointer]) {
            // Saved under the stack pointer: the epilogue popped it already (the rules of a
            // return instruction still say where it was saved), so it holds the caller's value.
            caller.values[number] = callee.values[number];
            caller.known[number] = callee.known[number];
        } else {
            caller.known[number] = copy.ReadWord(rule.result, caller.values[number]);
        }
    }
    if (!caller.known[kStackPointer]) {
        caller.values[kStackPointer] = cfa.result;
        caller.known[kStackPointer] = true;
    }
    return true;
}

// The caller's registers from the frame record at the frame pointer, which must lie in the
// copy above the stack pointer; its callee-saved registers other than the frame pointer are
// unknown.
bool StepByFrameRecord(FrameState const& callee, StackCopy& copy, FrameState& caller) {
    uint64_t const framePointer = callee.values[kFramePointer];
    if (!callee.known[kFramePointer] || framePointer < callee.values[kStackPointer])
        return false;
    uint64_t next = 0;
    uint64_t returnAddress = 0;
    if (!copy.ReadWord(framePointer, next) || !copy.ReadWord(framePointer + 8, returnAddress) ||
        returnAddress == 0)
        return false;
    caller = FrameState();
    caller.values[kFramePointer] = next;
    caller.values[kStackPointer] = framePointer + 16;
    caller.values[kProgramCounter] = returnAddress;
    caller.known[kFramePointer] = caller.known[kStackPointer] = caller.known[kProgramCounter] = true;
    return true;
}

// The caller of an innermost frame that has made no frame yet: its return address is on
// top of the stack.
bool StepByReturnAddress(FrameState const& callee, StackCopy& copy, ICallFrameSource& source, FrameState& caller) {
    uint64_t returnAddress = 0;
    if (!copy.ReadWord(callee.values[kStackPointer], returnAddress) || !source.IsCode(returnAddress))
        return false;
    caller = callee;
    caller.values[kStackPointer] += 8;
    caller.values[kProgramCounter] = returnAddress;
    return true;
}

}  // namespace

size_t WalkCallFrames(StackSnapshotLinux const& snapshot, ICallFrameSource& source,
                      uint64_t (&addresses)[kMaxStackDepth], size_t* bytesRead) {
    FrameState frame;
    std::copy_n(snapshot.registers.values, kNumRegisters, frame.values);
    std::fill_n(frame.known, kNumRegisters, true);
    StackCopy copy(snapshot);
    // The innermost frame and one interrupted by a signal stand at the instruction to run
    // next; every other frame at a return address, whose call lies one byte before.
    bool exactPc = true;
    // Whether the step that ended the walk needed a word above the copy, and whether the
    // stack holds no more addresses though the walk found another frame.
    bool cut = false;
    bool full = false;
    size_t count = 0;
    for (;;) {
        uint64_t const pc = exactPc ? frame.values[kProgramCounter] : frame.values[kProgramCounter] - 1;
        if (count == kMaxStackDepth) {
            full = true;
            break;
        }
        addresses[count++] = pc;

        copy.missedAboveEnd = false;
        FrameState caller;
        bool signalFrame = false;
        if (Dwarf_Frame* rules = source.FindFrame(pc)) {
            if (!StepByRules(rules, frame, copy, caller)) {
                cut = copy.missedAboveEnd;
                break;
            }
            Dwarf_Addr start = 0;
            Dwarf_Addr end = 0;
            dwarf_frame_info(rules, &start, &end, &signalFrame);
        } else if (!StepByFrameRecord(frame, copy, caller) &&
                   (count > 1 || !StepByReturnAddress(frame, copy, source, caller))) {
            cut = copy.missedAboveEnd;
            break;
        }
        // An undefined return address marks the outermost frame; one that couldn't be read
        // ends the walk where the copy does.
        if (!caller.known[kProgramCounter] || caller.values[kProgramCounter] == 0) {
            cut = !caller.known[kProgramCounter] && copy.missedAboveEnd;
            break;
        }
        if (!caller.known[kStackPointer] || caller.values[kStackPointer] <= frame.values[kStackPointer])
            break;
        frame = caller;
        exactPc = signalFrame;
    }
    if (bytesRead != nullptr)
        *bytesRead = copy.readEnd;
    return full || (cut && snapshot.mayEndInsideStack) ? MarkStackCut(addresses, count) : count;
}

}  // namespace kesh
