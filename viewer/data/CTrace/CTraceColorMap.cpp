/*
 * Turns a colour name from a trace file into a packed colour number with one hash lookup in a
 * constant table.
 */
#include "viewer/data/CTrace/CTraceColorMap.h"

#include <unordered_map>

namespace kesh {

// The keys are views of string literals, which live as long as the process, so the table copies no
// text and a lookup allocates nothing. As an example of the packing, "yellow" gives 0x00FFFF: red
// 255, green 255, blue 0.
uint32_t CTraceColorMap::Find(std::string_view name) {
    // The trace viewer's reserved colours, as 0xBBGGRR. "cq_build_attempt_runnig" is spelt
    // as trace files spell it.
    static std::unordered_map<std::string_view, uint32_t> const colours = {
        {"thread_state_uninterruptible", 0x8F7DB6},
        {"thread_state_iowait", 0x008CFF},
        {"thread_state_running", 0x94C87E},
        {"thread_state_runnable", 0xD2A085},
        {"thread_state_sleeping", 0xF0F0F0},
        {"thread_state_unknown", 0x7D9BC7},
        {"background_memory_dump", 0xB4B400},
        {"light_memory_dump", 0xB40000},
        {"detailed_memory_dump", 0xB400B4},
        {"vsync_highlight_color", 0xFF0000},
        {"generic_work", 0x7D7D7D},
        {"good", 0x007D00},
        {"bad", 0x007DB4},
        {"terrible", 0x0000B4},
        {"black", 0x000000},
        {"grey", 0xDDDDDD},
        {"white", 0xFFFFFF},
        {"yellow", 0x00FFFF},
        {"olive", 0x006464},
        {"rail_response", 0xFD8743},
        {"rail_animation", 0x3F4AF4},
        {"rail_idle", 0x008EEE},
        {"rail_load", 0x61A80D},
        {"startup", 0x00E6E6},
        {"heap_dump_stack_frame", 0x808080},
        {"heap_dump_object_type", 0xFF0000},
        {"heap_dump_child_node_arrow", 0x0066CC},
        {"cq_build_running", 0x77FFFF},
        {"cq_build_passed", 0x66EE99},
        {"cq_build_failed", 0x8888EE},
        {"cq_build_abandoned", 0xBBBBBB},
        {"cq_build_attempt_runnig", 0x4BDEDE},
        {"cq_build_attempt_passed", 0x23DA67},
        {"cq_build_attempt_failed", 0x5151C5},
    };
    auto const found = colours.find(name);
    // The fallback equals the entry for "black", so a caller can't tell that name from an unknown
    // one by the result.
    return found != colours.end() ? found->second : 0;
}

}  // namespace kesh
