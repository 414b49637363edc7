#pragma once

#include "kesh-core/String.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraphImage.h"

#include <vulkan/vulkan.hpp>

#include <chrono>

namespace kesh {

class File;
class FrameGraph;
class PassInfo;
class VulkanImage;
struct FrameQuerySnapshot;

// One frame's debug dump: the graph of passes and images as a Graphviz drawing, and the
// images read back from the GPU as TIFF or DDS files ("<node>[<layer>].tiff"), which the
// nodes of an SVG drawing open on click. The frame graph calls it on the render thread while
// the frame's debug settings ask for a dump; a frame without a request never gets here.
// No state.
class FrameGraphDumper {
public:
    // How long ConvertDot waits for `dot` before it stops it.
    static constexpr std::chrono::seconds kConvertTimeLimit{30};

    // The node of an image of the graph ("3_1": slot index and generation), of an image the
    // graph doesn't manage (its VkImage handle in decimal; `image` is read only then and must
    // be given), used in the drawing and in the image files' names.
    static String ToNodeID(MLID id, VulkanImage const* image);
    // The node of a pass: the address of its record in decimal, unique within the frame.
    static String ToPassNodeID(void const* passRecord);

    // Writes the DOT text of the graph into `file`, replacing it; the pass times come from
    // `snapshot` (zero for passes it has no entry for). False when the file can't be made or
    // a write fails; a partly written file stays.
    static bool DumpDot(FrameGraph const& graph, File const& file, FrameQuerySnapshot const& snapshot);
    // Runs Graphviz's `dot` (at /usr/local/bin, /opt/local/bin, else on the search path; no
    // shell) to turn `dotFile` into `target`, in the format its extension names. A stale
    // target is deleted first. True when `dot` exited with status 0 within the time limit and
    // the target exists; false without running anything for a target with the extension "dot".
    static bool ConvertDot(File const& dotFile, File const& target,
                           std::chrono::milliseconds timeLimit = kConvertTimeLimit);
    // Makes the image nodes of the SVG open their files in the graph's image dump folder on
    // click. False, leaving the file as it was, when it can't be loaded or lacks the graph
    // group; false when it can't be saved.
    static bool AddImageLinksToSVG(FrameGraph const& graph, File const& svgFile);

    // Reads the image of the graph back into `folder`, in its current layout. False when the
    // image doesn't resolve or a layer couldn't be written.
    static bool DumpImage(FrameGraph const& graph, MLID id, File const& folder);
    // Reads every layer of mip level 0 of `image`, which the work submitted so far leaves in
    // `layout` and which is back in it afterwards, into `folder` as "<node>[<layer>].tiff" or
    // ".dds". Waits for the GPU. False, after an error line, for a format without a file
    // kind and when the staging buffer or the fence can't be made; false, after a warning,
    // for an image made without transfer source usage; false for a layout it can't read
    // from and when a layer couldn't be written (the others still are).
    static bool DumpImage(FrameGraph const& graph, String const& node, VulkanImage const& image, vk::ImageLayout layout,
                          File const& folder);

    // The drawing at the end of an executed frame whose settings name a graph dump file: the
    // DOT text beside it (kept when it is the target or the conversion fails), converted by
    // `dot`, with image links when it is an SVG in the image dump folder, then opened when
    // asked. Failures are not shown: the frame goes on.
    static void WriteGraphDump(FrameGraph const& graph, FrameQuerySnapshot const& snapshot);
    // The images of a pass, once its work has been submitted, while the settings name an
    // image dump folder: the images it binds that the graph doesn't manage (taken to be
    // shader-readable), then its outputs and storage outputs in their current layouts.
    static void DumpPassImages(FrameGraph const& graph, PassInfo const& pass);

    // Deletes the image files of earlier dumps from `folder` ("<node>[<layer>].tiff" or
    // ".dds"), and nothing else, so that a folder set by mistake loses nothing of its own.
    static void DeleteImageDumps(File const& folder);
    // Whether a file name without extension is that of a dumped layer: "<node>[<layer>]".
    static bool IsImageDumpName(String const& name);
};

}  // namespace kesh
