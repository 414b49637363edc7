#pragma once

struct Elf;

namespace kesh {

// Whether the call-frame information of an ELF file (.eh_frame and .debug_frame) is safe to
// hand to libdw: every entry parses, and no rule names a register number above the few
// hundred that machines have or nests saved states deeply. libdw sizes each frame's
// register table by the largest number a rule names and copies it at each saved state, so a
// damaged entry can cost gigabytes and seconds at every lookup. A file without call-frame
// information passes. Reads only the file; any thread.
bool HasSafeCallFrameRules(Elf* elf);

}  // namespace kesh
