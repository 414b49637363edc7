// The frame-graph drawing: DOT text, its conversion by Graphviz and the SVG's click areas.
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraphDumper.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/IO/OutputStreamFile.h"
#include "kesh-core/IO/TextualOutputStream.h"
#include "kesh-core/System/Process.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassInfo.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unordered_set>

// Turns a frame graph into a Graphviz drawing and ties its image nodes to image files on disk.
// WriteGraphDump drives the steps in order: DumpDot writes the DOT text through DotWriter,
// ConvertDot runs `dot` on it, and AddImageLinksToSVG edits the finished SVG. DumpPassImages and
// DeleteImageDumps handle the image files. The node name from ToNodeID joins both halves: it names
// the node in the drawing and begins the file name, so IsImageDumpName and the link search depend
// on its form. No state is kept between calls; everything is read from the graph and its debug
// settings.
extern char** environ;

namespace kesh {

namespace {

// The legend's table; the colour placeholders are filled in afterwards.
constexpr char const* kLegendTable =
    "<table border=\"0\" cellborder=\"1\" cellspacing=\"0\" cellpadding=\"2\">\n"
    "<tr>\n"
    "\t<td><B>Images</B></td>\n"
    "\t<td><B>Passes</B></td>\n"
    "\t<td><B>Connections</B></td>\n"
    "</tr>\n"
    "<tr>\n"
    "\t<td bgcolor=\"#EXTERNAL_STORAGE_IMAGE_COLOR\">External Storage Image</td>\n"
    "\t<td bgcolor=\"#COMPUTE_LIGHT_COLOR\">First ComputePass</td>\n"
    "\t<td>------&gt; Dependency</td>\n"
    "</tr>\n"
    "<tr>\n"
    "\t<td bgcolor=\"#EXTERNAL_IMAGE_COLOR\">External Image</td>\n"
    "\t<td bgcolor=\"#COMPUTE_COLOR\">ComputePass</td>\n"
    "\t<td><font color=\"#EXECUTION_ORDER_COLOR\">- - - &gt; Execution order</font></td>\n"
    "</tr>\n"
    "<tr>\n"
    "\t<td bgcolor=\"#INTERNAL_ATTACHMENT_COLOR\">Frame-Local Color Attachment</td>\n"
    "\t<td bgcolor=\"#GRAPHICS_LIGHT_COLOR\">First RenderPass</td>\n"
    "\t<td></td>\n"
    "</tr>\n"
    "<tr>\n"
    "\t<td bgcolor=\"#INTERNAL_STORAGE_IMAGE_COLOR\">Frame-Local Storage Image</td>\n"
    "\t<td bgcolor=\"#GRAPHICS_COLOR\">RenderPass</td>\n"
    "\t<td></td>\n"
    "</tr>\n"
    "<tr>\n"
    "\t<td bgcolor=\"#EXTERNAL_OUTPUT_COLOR\">External Output</td>\n"
    "\t<td></td>\n"
    "\t<td></td>\n"
    "</tr>\n"
    "<tr>\n"
    "\t<td bgcolor=\"#UNKNOWN_RESOURCE_COLOR\">Unknown Resource</td>\n"
    "\t<td></td>\n"
    "\t<td></td>\n"
    "</tr>\n"
    "</table>";

// A placeholder in the legend's table and the hex digits that replace it. The '#' stays in the
// table, so "#COMPUTE_COLOR" becomes "#6EDBC8".
struct Colour {
    char const* placeholder;
    char const* value;
};
// No placeholder is contained in another one, so the order of replacement doesn't matter; keep
// that true when adding an entry. The same values are written out again in KindColour,
// WritePassNode and the execution-order edges of DumpDot, so a colour changed only here makes the
// legend disagree with the drawing.
constexpr Colour kColours[] = {
    {"COMPUTE_LIGHT_COLOR", "80FFE9"},          {"COMPUTE_COLOR", "6EDBC8"},
    {"GRAPHICS_LIGHT_COLOR", "96FF80"},         {"GRAPHICS_COLOR", "81DB6E"},
    {"EXTERNAL_IMAGE_COLOR", "D6FFD0"},         {"EXTERNAL_STORAGE_IMAGE_COLOR", "E2F7F4"},
    {"INTERNAL_ATTACHMENT_COLOR", "FFBF00"},    {"INTERNAL_STORAGE_IMAGE_COLOR", "8E8E8E"},
    {"EXTERNAL_OUTPUT_COLOR", "DBA76E"},        {"UNKNOWN_RESOURCE_COLOR", "FF0000"},
    {"EXECUTION_ORDER_COLOR", "FF8096"},
};
// Used for nodes without an ImageStatus and as the fallback of KindColour; it must equal the
// UNKNOWN_RESOURCE_COLOR entry above.
constexpr char const* kUnknownResourceColour = "FF0000";

// Fill colour of an image node, as hex digits without the '#'. The switch has no default, so that
// a compiler can warn about a new kind; a value outside the enumerators falls through to the
// unknown colour.
char const* KindColour(ImageStatusKind kind) {
    switch (kind) {
    case ImageStatusKind::InputImage:
        return "D6FFD0";
    case ImageStatusKind::InputStorageImage:
        return "E2F7F4";
    case ImageStatusKind::InternalAttachment:
        return "FFBF00";
    case ImageStatusKind::InternalStorageImage:
        return "8E8E8E";
    case ImageStatusKind::ExternalOutput:
        return "DBA76E";
    }
    return kUnknownResourceColour;
}

// Builds the legend in two passes: the table first takes the place of the word TABLE, then each
// colour placeholder inside it is replaced. The passes can't be swapped, since the placeholders
// only arrive with the table.
String LegendText() {
    String legend = String("\tsubgraph legend {\n\t\tlabel = \"Legend\";\n\n\t\tlegendNode [shape=none, margin=0, label=<\n"
                           "\t\t\tTABLE\n\t\t>];\n\t}\n")
                        .ReplaceAll("TABLE", kLegendTable);
    for (Colour const& colour : kColours)
        legend = legend.ReplaceAll(colour.placeholder, colour.value);
    return legend;
}

// A text inside a DOT string: quotes and backslashes escaped, so that a pass name can't end
// the string early or break the file.
String EscapeDot(char const* text) {
    std::string escaped;
    for (char const* c = text; *c != '\0'; ++c) {
        // The backslash goes in front of the character, which is then copied as usual: a"b\c
        // becomes a\"b\\c. Escaping the backslash as well keeps a name that ends in one from
        // swallowing the closing quote.
        if (*c == '"' || *c == '\\')
            escaped += '\\';
        escaped += *c;
    }
    return String(std::move(escaped));
}

String LayoutName(vk::ImageLayout layout) {
    return String(vk::to_string(layout));
}

// Vulkan-Hpp's text of the flags, "None" when no named bit is set (it then gives "{}" or "{  }").
String StagesText(vk::PipelineStageFlags2 stages) {
    std::string const text = vk::to_string(stages);
    // A letter can only come from a flag's name, so the search works for both empty forms. The
    // cast matters because isalpha is undefined for negative char values.
    bool const named = std::any_of(text.begin(), text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    return named ? String(text) : String("None");
}

// Names a queue family for the label of an external output. The graphics family is tested first,
// so a device whose graphics and transfer families are the same reports "Graphics". A family the
// device didn't find is an empty optional and is skipped.
String QueueName(VulkanLogicalDevice const& device, uint64_t family) {
    VulkanPhysicalDevice const& physical = *device.physicalDevice;
    if (physical.graphicsQueueFamily && family == *physical.graphicsQueueFamily)
        return "Graphics";
    if (physical.transferQueueFamily && family == *physical.transferQueueFamily)
        return "Transfer";
    return "Unknown";
}

// Formats single nodes and edges as DOT statements; DumpDot decides which ones are written and in
// what order. It holds references to the graph and the stream, so it must not outlive either. The
// tooltip setting is read once, so one drawing doesn't mix both styles.
class DotWriter {
public:
    DotWriter(FrameGraph const& frameGraph, TextualOutputStream& output)
        : graph(frameGraph), out(output), tooltips(frameGraph.GetDebugSettings().graphDumpTooltips) {}

    // Writes one image node. A graph image comes with its status, which then decides both format
    // and colour; `image` is read only when `status` is null, for an image that is bound but not
    // managed by the graph. If no format can be found, the node still appears, with the text
    // "Unknown Image".
    void WriteImageNode(String const& id, ImageStatus const* status, VulkanImage const* image) {
        ImageManager const* imageManager = graph.GetManagers().imageManager;
        std::optional<ImageFormat> format;
        if (status != nullptr) {
            // Where the format is stored depends on the kind: inputs must be resolved through the
            // image manager, internal images carry it in their status, and an external output
            // takes it from its image. Without a manager or an image, `format` stays empty.
            switch (status->kind) {
            case ImageStatusKind::InputImage:
            case ImageStatusKind::InputStorageImage:
                if (VulkanImage const* resolved =
                        imageManager == nullptr ? nullptr : status->GetImage(*imageManager))
                    format = resolved->GetFormat();
                break;
            case ImageStatusKind::InternalAttachment:
                format = status->attachment.format;
                break;
            case ImageStatusKind::InternalStorageImage:
                format = status->storageFormat;
                break;
            case ImageStatusKind::ExternalOutput:
                if (status->external.image != nullptr)
                    format = status->external.image->GetFormat();
                break;
            }
        } else if (image != nullptr) {
            format = image->GetFormat();
        }

        String text = "Unknown Image";
        if (format) {
            text = String("Format: ") + format->ToString();
            if (status != nullptr && status->kind == ImageStatusKind::ExternalOutput) {
                // The doubled backslash puts the two characters \n into the DOT text, where
                // Graphviz reads them as a line break. For this reason the text must not go
                // through EscapeDot, which would double the backslash again.
                text += String("\\nFinal Layout: ") + LayoutName(status->external.finalLayout) + "\\nFinal Queue: " +
                        QueueName(graph.GetDevice(), status->external.consumerQueueFamily);
            }
        }
        String label;
        String tooltip;
        // With tooltips on, the full text moves into the tooltip and the node shows only a piece
        // cut out of it; otherwise the full text is the label.
        if (tooltips) {
            tooltip = text;
            label = text.FromFirstOfExclusive(":").FromFirstOfExclusive(":").UpToFirstOfExclusive(" ");
        } else {
            label = text;
        }

        // The ID is quoted because a form such as 3_1 is not a valid bare DOT identifier: it
        // starts with a digit but isn't a number. An empty label is left out, and Graphviz then
        // shows the node's name.
        out << "\"" << id << "\" [";
        if (!label.IsEmpty())
            out << " label=\"" << label << "\"";
        if (!tooltip.IsEmpty())
            out << " tooltip=\"" << tooltip << "\"";
        out << " shape=\"polygon\" style=\"filled\" fillcolor=\"#"
            << (status != nullptr ? KindColour(status->kind) : kUnknownResourceColour) << "\" ]\n";
    }

    // Writes one pass node. `position` is the pass's index in the graph's list; it selects the
    // times in the snapshot, so both must be in the same order, and it gives the first pass the
    // lighter colour.
    void WritePassNode(PassInfo const& pass, size_t position, FrameQuerySnapshot const& snapshot) {
        FrameQuerySnapshot::Pass times;
        // The snapshot may hold fewer passes than the graph; a pass beyond its end keeps the
        // default times instead of reading past the vector.
        if (position < snapshot.passes.size())
            times = snapshot.passes[position];
        bool const compute = dynamic_cast<PassInfoCompute const*>(&pass) != nullptr;
        char const* colour = compute ? (position == 0 ? "80FFE9" : "6EDBC8") : (position == 0 ? "96FF80" : "81DB6E");

        // The pass ID is a plain decimal number, which DOT accepts without quotes. With tooltips,
        // the quote after the name closes the label and the times go into the tooltip; without
        // them, the times follow the name in the label. The factors turn nanoseconds into the
        // units shown: a buildTime of 1500 gives 1.5uS, a recordingTime of 2500000 gives 2.5mS.
        out << FrameGraphDumper::ToPassNodeID(&pass) << " [ shape=\"invhouse\" style=\"filled\" fillcolor=\"#" << colour
            << "\" label=\"" << EscapeDot(pass.name.Get()) << (tooltips ? "\" tooltip=\"\n" : "\n") << "CPU: "
            << String(static_cast<float>(times.buildTime) * 0.001f, 1) << "uS + "
            << String(static_cast<float>(times.recordingTime) * 0.000001f, 1) << "mS\nGPU: "
            << String(static_cast<float>(times.gpuTime) * 0.001f, 1) << "uS\nUI Scale: " << String(pass.uiScale, 2)
            << "\" ]\n";
    }

    // Writes an edge from an image to the pass that reads it. Empty stages and an undefined layout
    // are shown as "Unknown": DumpDot passes these for images that are only bound, for which the
    // graph has no declared use.
    void WriteInputEdge(String const& image, String const& pass, vk::PipelineStageFlags2 stages, vk::ImageLayout layout) {
        out << "\"" << image << "\" -> " << pass << " [" << EdgeAttribute() << "=\"Read in Stages: "
            << (stages ? StagesText(stages) : String("Unknown")) << "\\nRequired Layout: "
            << (layout == vk::ImageLayout::eUndefined ? String("Unknown") : LayoutName(layout)) << "\"]\n";
    }

    // Writes an edge from a pass to an image it writes. Outputs are declared with stages and
    // layout, so there is no "Unknown" case here; empty stages read "None".
    void WriteOutputEdge(String const& pass, String const& image, vk::PipelineStageFlags2 stages, vk::ImageLayout layout) {
        out << pass << " -> \"" << image << "\" [" << EdgeAttribute() << "=\"Written in Stages: " << StagesText(stages)
            << "\\nRequired Layout: " << LayoutName(layout) << "\"]\n";
    }

private:
    // The same text is either drawn beside the edge or shown on hover, depending on the tooltip
    // setting.
    char const* EdgeAttribute() const { return tooltips ? "tooltip" : "label"; }

    FrameGraph const& graph;
    TextualOutputStream& out;
    bool tooltips;
};

// The graph's own image, so that a bound image the graph manages isn't drawn twice.
bool IsGraphImage(FrameGraph const& graph, VulkanImage const* image) {
    // Scans all images of the graph, so the cost is the number of graph images for each call. An
    // unresolved image yields a null `own`, which would equal a null argument; the callers
    // therefore check `image` for null first.
    ImageManager const* imageManager = graph.GetManagers().imageManager;
    for (uint64_t i = 0; i < graph.GetImageCount(); ++i) {
        ImageStatus const& status = graph.GetImageStatus(i);
        // An external output is compared by the image held in its status; the other kinds have to
        // be resolved through the manager.
        VulkanImage const* own = status.kind == ImageStatusKind::ExternalOutput ? status.external.image
                                 : imageManager == nullptr                       ? nullptr
                                                                                 : status.GetImage(*imageManager);
        if (own == image)
            return true;
    }
    return false;
}

// A text inside a single-quoted script string.
std::string EscapeScript(String const& text) {
    std::string escaped;
    for (char c : text.GetStdString()) {
        // Backslashes are escaped along with the quote, so that one in a file name isn't read as
        // the start of an escape sequence. XML escaping isn't done here: tinyxml2 does it when it
        // writes the attribute.
        if (c == '\'' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

bool IsDigits(std::string_view text) {
    // The empty check is needed because all_of is true for an empty range; without it,
    // IsImageDumpName would accept names such as "_1[0]" or "3_1[]".
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A generation other than 0 marks an image of the graph and gives "3_1" for index 3, generation 1.
// With generation 0 the handle names the image, and "0" stands for no image at all. The underscore
// is what tells the two forms apart in IsImageDumpName.
String FrameGraphDumper::ToNodeID(MLID id, VulkanImage const* image) {
    if (id.generation != 0)
        return String(static_cast<unsigned long long>(id.index)) + "_" +
               String(static_cast<unsigned long long>(id.generation));
    if (image == nullptr)
        return "0";
    return String(static_cast<unsigned long long>(reinterpret_cast<uint64_t>(static_cast<VkImage>(image->GetImage()))));
}

// The address names the pass only while its record lives, so the ID must not be kept or compared
// across frames.
String FrameGraphDumper::ToPassNodeID(void const* passRecord) {
    return String(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(passRecord)));
}

bool FrameGraphDumper::DumpDot(FrameGraph const& graph, File const& file, FrameQuerySnapshot const& snapshot) {
    std::unique_ptr<OutputStreamFile> stream = OutputStreamFile::Create(file, true);
    if (stream == nullptr)
        return false;
    ImageManager const* imageManager = graph.GetManagers().imageManager;
    {
        // The inner scope ends the text stream and the writer before the file stream they write to
        // is checked and closed.
        TextualOutputStream out(*stream);
        DotWriter writer(graph, out);
        // "strict" makes Graphviz merge repeated edges with the same ends and direction, so an
        // image used twice in the same way by a pass gets one arrow.
        out << "strict digraph {\n" << LegendText();

        // Names of the nodes written so far. An unmanaged image can be bound by several passes,
        // and the set makes sure its node is described once.
        std::unordered_set<std::string> writtenNodes;
        for (uint64_t i = 0; i < graph.GetImageCount(); ++i) {
            ImageStatus const& status = graph.GetImageStatus(i);
            VulkanImage const* image = imageManager == nullptr ? nullptr : status.GetImage(*imageManager);
            String const id = ToNodeID(graph.GetImageID(i), image);
            writer.WriteImageNode(id, &status, image);
            writtenNodes.insert(id.GetStdString());
        }

        // All pass nodes are written before the first edge, since Graphviz would otherwise create
        // a node with default looks when an edge mentions it; the attributes themselves could
        // follow later, but this keeps the text ordered.
        auto const& passes = graph.GetPasses();
        for (size_t p = 0; p < passes.size(); ++p) {
            writer.WritePassNode(*passes[p], p, snapshot);
            writtenNodes.insert(ToPassNodeID(passes[p].get()).GetStdString());
        }

        for (auto const& record : passes) {
            PassInfo const& pass = *record;
            String const passID = ToPassNodeID(&pass);
            for (ImageHandle const& handle : pass.resources.imageHandles) {
                VulkanImage const* image = imageManager == nullptr ? nullptr : imageManager->FindImageForHandle(handle);
                // A bound graph image is skipped because the pass's inputs and outputs already
                // draw its edges under its slot name; here it would appear a second time under its
                // handle.
                if (image == nullptr || IsGraphImage(graph, image))
                    continue;
                String const id = ToNodeID({}, image);
                // insert reports whether the name was new, so the node is written on first use
                // while the edge below is written for each binding.
                if (writtenNodes.insert(id.GetStdString()).second)
                    writer.WriteImageNode(id, nullptr, image);
                writer.WriteInputEdge(id, passID, {}, vk::ImageLayout::eUndefined);
            }
            // Declared uses name graph images, so the ID alone is enough and no image is passed.
            // It has to be the same text as in the image loop above, or Graphviz would add an
            // unconnected second node.
            for (auto const& input : pass.inputs)
                writer.WriteInputEdge(ToNodeID(input.image.id, nullptr), passID, input.stages, input.layout);
            for (auto const& input : pass.storageInputs)
                writer.WriteInputEdge(ToNodeID(input.image.id, nullptr), passID, input.stages, input.layout);
            for (auto const& output : pass.outputs)
                writer.WriteOutputEdge(passID, ToNodeID(output.image.id, nullptr), output.stages, output.layout);
            for (auto const& output : pass.storageOutputs)
                writer.WriteOutputEdge(passID, ToNodeID(output.image.id, nullptr), output.stages, output.layout);
        }

        // constraint=false keeps these arrows out of the ranking, so the layout follows the image
        // dependencies and the dashed lines are laid over it. The colour repeats
        // EXECUTION_ORDER_COLOR of the legend.
        out << "subgraph ExecutionOrder {\nedge [constraint=false color=\"#FF8096\" style=\"dashed\"]\n";
        // Written as p + 1 < size because size() - 1 would wrap around for a graph without passes.
        for (size_t p = 0; p + 1 < passes.size(); ++p)
            out << ToPassNodeID(passes[p].get()) << " -> " << ToPassNodeID(passes[p + 1].get()) << "\n";
        out << "}}";
        // The buffered text must reach the file stream before its write location is tested below.
        out.Flush();
    }
    // A write location with all bits set is taken as a failed write. The file is closed explicitly
    // so that an error at that point also makes the dump fail.
    return stream->GetWriteLocation() != ~uint64_t{0} && stream->Close();
}

bool FrameGraphDumper::ConvertDot(File const& dotFile, File const& target, std::chrono::milliseconds timeLimit) {
    String const format = target.GetExtension();
    if (format == "dot")
        return false;
    // A name without a slash makes posix_spawnp search PATH; the two fixed places are tried first
    // and give a full path, which is used directly.
    std::string program = "dot";
    if (File("/usr/local/bin/dot").Exists())
        program = "/usr/local/bin/dot";
    else if (File("/opt/local/bin/dot").Exists())
        program = "/opt/local/bin/dot";

    // A target left from an earlier dump must not pass for this one's.
    if (!target.DeleteFile())
        return false;
    // "svg" gives "-Tsvg". Graphviz picks its output format from this argument, not from the name
    // of the output file.
    std::string formatArgument = "-T" + format.GetStdString();
    std::string source = dotFile.GetSTDPath();
    std::string output = "-o";
    std::string destination = target.GetSTDPath();
    // argv points into the strings above, so they must stay alive and unchanged until the spawn
    // has returned. Each argument is its own element, so spaces in a path need no quoting. The
    // null pointer ends the list.
    char* argv[] = {program.data(), formatArgument.data(), source.data(), output.data(), destination.data(), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv, environ) != 0)
        return false;

    // The render thread waits, but not forever: a hanging `dot` is stopped.
    auto const deadline = std::chrono::steady_clock::now() + timeLimit;
    int status = 0;
    for (;;) {
        // With WNOHANG the call returns 0 while the child still runs, which lets the loop check
        // the time between polls.
        pid_t const done = waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        // An interrupted wait is simply tried again; any other error means the child can't be
        // waited for.
        if (done < 0 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            // SIGKILL can't be ignored by the child. The blocking wait after it collects the exit
            // status, without which the dead process would remain as a zombie.
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        // Short enough to add little to a fast conversion, while keeping the waiting thread from
        // spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // WEXITSTATUS has meaning only after a normal exit, so WIFEXITED comes first; a child ended by
    // a signal counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && target.Exists();
}

// Matches the titles of the SVG's nodes with the image files' names and lays a clickable shape
// over each node that has files. A missing folder or an empty listing isn't an error: no node
// matches and the document is saved without links.
bool FrameGraphDumper::AddImageLinksToSVG(FrameGraph const& graph, File const& svgFile) {
    std::vector<File> images;
    if (auto const& folder = graph.GetDebugSettings().imageDumpFolder) {
        if (auto listed = folder->ScanForChildren("png;tiff;dds;hdr", false))
            images = std::move(*listed);
    }
    // Sorting makes the order of the windows in a script independent of the order in which the
    // folder was listed.
    std::sort(images.begin(), images.end(),
              [](File const& a, File const& b) { return a.GetPath().GetStdString() < b.GetPath().GetStdString(); });
    // Only names of the dump's own form may become links; other pictures in the folder are dropped
    // here.
    std::erase_if(images, [](File const& image) { return !IsImageDumpName(image.GetFileName()); });

    tinyxml2::XMLDocument document;
    std::string const path = svgFile.GetSTDPath();
    if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS)
        return false;
    // Graphviz puts the whole drawing into one group below the root, and each node and edge into a
    // group of its own inside it.
    tinyxml2::XMLElement* svg = document.FirstChildElement("svg");
    tinyxml2::XMLElement* graphGroup = svg == nullptr ? nullptr : svg->FirstChildElement("g");
    if (graphGroup == nullptr)
        return false;

    bool const tooltips = graph.GetDebugSettings().graphDumpTooltips;
    for (tinyxml2::XMLElement* group = graphGroup->FirstChildElement("g"); group != nullptr;
         group = group->NextSiblingElement("g")) {
        tinyxml2::XMLElement* title = group->FirstChildElement("title");
        tinyxml2::XMLElement* polygon = group->FirstChildElement("polygon");
        if (tooltips) {
            // With tooltips Graphviz wraps the shape in a link.
            tinyxml2::XMLElement* inner = group->FirstChildElement("g");
            tinyxml2::XMLElement* link = inner == nullptr ? nullptr : inner->FirstChildElement("a");
            if (link != nullptr) {
                // The shape has to be taken from inside the link, because the click area is later
                // added to the polygon's parent and must end up in the same element. Without a
                // link, the polygon found directly in the group is used.
                polygon = link->FirstChildElement("polygon");
                if (polygon == nullptr)
                    continue;
            }
        }
        if (title == nullptr || polygon == nullptr)
            continue;
        char const* points = polygon->Attribute("points");
        if (points == nullptr)
            continue;
        // GetText is null for an empty title. The prefix is then just "[", which matches nothing,
        // as every name left in the list begins with a digit.
        String const node = title->GetText() == nullptr ? String() : String(title->GetText());
        // The bracket ends the node name: "3_1[" matches "3_1[0].tiff" but not "3_12[0].tiff". It
        // also rules out edges, whose titles look like "3_1->140".
        String const prefix = node + "[";
        std::vector<String> matches;
        for (File const& image : images) {
            if (image.GetFileName().BeginsWith(prefix))
                matches.push_back(image.GetFileNameWithExtension());
        }
        if (matches.empty())
            continue;

        std::string script;
        // A single file replaces the drawing in its window; an image with several layers opens one
        // new window for each file and leaves the drawing in place.
        if (matches.size() == 1) {
            script = "window.open('" + EscapeScript(matches.front()) + "','_self');";
        } else {
            for (String const& match : matches) {
                std::string const name = EscapeScript(match);
                script += "window.open('" + name + "', '_blank', 'Popup" + name +
                          ", scrollbars=1, width=1280, height=720');";
            }
        }
        // The copy has the same outline and is appended last, so it is painted above the shape and
        // its text and receives clicks on both. The fill is "transparent" and not "none", since an
        // unfilled shape would react only on its outline. The document owns the new element.
        tinyxml2::XMLElement* clickArea = document.NewElement("polygon");
        clickArea->SetAttribute("fill", "transparent");
        clickArea->SetAttribute("stroke", "transparent");
        clickArea->SetAttribute("points", points);
        clickArea->SetAttribute("onclick", script.c_str());
        for (tinyxml2::XMLElement* text = polygon->NextSiblingElement("text"); text != nullptr;
             text = text->NextSiblingElement("text"))
            text->SetAttribute("style", "text-decoration: underline; fill: #0066cc");
        polygon->Parent()->InsertEndChild(clickArea);
    }

    // The SVG is rewritten in place; SaveFile leaves its result in the document's error state,
    // which the return value reads.
    document.SaveFile(path.c_str());
    return !document.Error();
}

// The order matters: `dot` needs the finished DOT text, and the links can only be added after the
// conversion, which deletes and rewrites the target. A failing step isn't reported.
void FrameGraphDumper::WriteGraphDump(FrameGraph const& graph, FrameQuerySnapshot const& snapshot) {
    FrameGraphDebugSettings const& settings = graph.GetDebugSettings();
    if (!settings.graphDumpFile)
        return;
    File const& target = *settings.graphDumpFile;
    // For a target with the extension "dot" this is the target itself, so it is neither converted
    // nor deleted below.
    File const dotFile = target.WithDifferentExtension("dot");
    String const format = target.GetExtension();
    // The conditions run from left to right, so the DOT text is deleted only once the conversion
    // has succeeded; otherwise it remains as the result.
    if (DumpDot(graph, dotFile, snapshot) && format != "dot" && ConvertDot(dotFile, target))
        dotFile.DeleteFile();
    // Links use bare file names, so they are added only when the images lie beside the drawing.
    String const imageFolder = settings.imageDumpFolder ? settings.imageDumpFolder->GetPath() : String();
    if (format == "svg" && imageFolder == target.GetFolder().GetPath())
        AddImageLinksToSVG(graph, target);
    if (settings.openGraphDump)
        Process::OpenFile(File::ToAbsolutePath(target.GetPath()), String());
}

void FrameGraphDumper::DumpPassImages(FrameGraph const& graph, PassInfo const& pass) {
    std::optional<File> const& folder = graph.GetDebugSettings().imageDumpFolder;
    ImageManager const* imageManager = graph.GetManagers().imageManager;
    if (!folder || imageManager == nullptr)
        return;
    // Images outside the graph have no ImageStatus to give their layout, hence the fixed one.
    // Graph images are left out here; those the pass writes follow below with their tracked
    // layout. The handle-based name is the one DumpDot gives the node, so the SVG links find the
    // file.
    auto dumpUnmanaged = [&](VulkanImage const* image) {
        if (image != nullptr && !IsGraphImage(graph, image))
            DumpImage(graph, ToNodeID({}, image), *image, vk::ImageLayout::eShaderReadOnlyOptimal, *folder);
    };
    for (ImageHandle const& handle : pass.resources.imageHandles)
        dumpUnmanaged(imageManager->FindImageForHandle(handle));
    for (StorageImageHandle const& handle : pass.resources.storageImageHandles)
        dumpUnmanaged(imageManager->FindImageForHandle(handle));
    // The overload taking an ID looks up status, image and current layout itself. Results are
    // ignored, so one image that can't be written doesn't stop the others.
    for (PassOutput const& output : pass.outputs)
        DumpImage(graph, output.image.id, *folder);
    for (PassImageUse<FrameGraphStorageImage> const& output : pass.storageOutputs)
        DumpImage(graph, output.image.id, *folder);
}

void FrameGraphDumper::DeleteImageDumps(File const& folder) {
    // Lists just the two extensions DumpImage writes. A folder that can't be listed has nothing to
    // delete.
    std::optional<std::vector<File>> const files = folder.ScanForChildren("tiff;dds", false);
    if (!files)
        return;
    for (File const& file : *files) {
        // The extension alone isn't enough: a file such as "photo.tiff" fails the name test and
        // stays.
        if (IsImageDumpName(file.GetFileName()))
            file.DeleteFile();
    }
}

bool FrameGraphDumper::IsImageDumpName(String const& name) {
    std::string_view const text = name.GetView();
    size_t const open = text.find('[');
    // back() is reached only when a '[' was found, so the text isn't empty.
    if (open == std::string_view::npos || text.back() != ']')
        return false;
    std::string_view const node = text.substr(0, open);
    // For "3_1[0]" the bracket is at 3 and the size is 6, which gives one character from position
    // 4: "0". The length can't wrap around, since the closing bracket checked above lies behind
    // the opening one.
    std::string_view const layer = text.substr(open + 1, text.size() - open - 2);
    size_t const separator = node.find('_');
    // Accepts both forms of ToNodeID: digits alone for a handle, or digits on both sides of the
    // first underscore. "3_1_2" fails because "1_2" isn't all digits.
    bool const nodeFits = separator == std::string_view::npos
                              ? IsDigits(node)
                              : IsDigits(node.substr(0, separator)) && IsDigits(node.substr(separator + 1));
    return nodeFits && IsDigits(layer);
}

}  // namespace kesh
