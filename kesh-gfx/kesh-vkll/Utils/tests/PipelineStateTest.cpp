// The pipeline state descriptions: equality, their XML form by the difference rule, the
// vertex attribute formats and the depth-stencil resolve choice. No Vulkan driver needed.
#include "kesh-gfx/kesh-vkll/Utils/RenderPassLayout.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/SpecializationConstants.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"

#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanRenderPass.h"
#include "kesh-gfx/kesh-vkll/Utils/XMLAttributeText.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kesh {
namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// A fresh element of a document of its own, filled by `write`.
class WrittenElement {
public:
    // The callback runs inside the constructor, so whatever it captures only has to live until the
    // object is built. Afterwards the element is only read.
    explicit WrittenElement(std::function<void(tinyxml2::XMLElement&)> const& write) {
        element = document.NewElement("Pipeline");
        // Printing walks the document's children, so ToText would come out empty without this
        // link.
        document.InsertEndChild(element);
        write(*element);
    }

    // Keeps the attributes in document order, so comparing two lists checks the order of writing
    // as well as names and values. It is static so that tests can also use it on child elements.
    // The element must not be null.
    static Attributes AttributesOf(tinyxml2::XMLElement const* element) {
        Attributes attributes;
        for (tinyxml2::XMLAttribute const* a = element->FirstAttribute(); a != nullptr; a = a->Next())
            attributes.emplace_back(a->Name(), a->Value());
        return attributes;
    }
    Attributes GetAttributes() const { return AttributesOf(element); }
    // Looks only at direct child elements; deeper ones have to be reached through Child.
    std::vector<std::string> GetChildNames() const {
        std::vector<std::string> names;
        for (auto const* child = element->FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
            names.push_back(child->Name());
        return names;
    }
    // Gives the first child of that name, or null when there is none. The pointer belongs to the
    // document and must not outlive this object.
    tinyxml2::XMLElement const* Child(char const* name) const { return element->FirstChildElement(name); }
    std::string ToText() const {
        tinyxml2::XMLPrinter printer;
        document.Print(&printer);
        return printer.CStr();
    }

private:
    // Owns every node, including the one the pointer below refers to, so that pointer is never
    // deleted by hand.
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* element = nullptr;
};

// The expected list fixes three things at once: the default values, the attribute names and their
// order. A new render state field, or a changed default, has to be entered here too.
TEST(PipelineStateTest, DefaultRenderStateWritesAll28AttributesInOrderOrNoneAgainstItself) {
    RenderState const state;
    // The state serves as its own reference, yet everything is written, which shows that the
    // reference is ignored when the flag for differences only is false. The second element below
    // passes true with the same pair and must stay empty.
    WrittenElement const all([&](tinyxml2::XMLElement& e) { WriteTo(e, state, false, state); });
    EXPECT_EQ(all.GetAttributes(), (Attributes{{"primitiveTopology", "TRIANGLE_LIST"},
                                              {"fillMode", "SOLID"},
                                              {"cullMode", "NONE"},
                                              {"depthBiasEnabled", "false"},
                                              {"constantDepthBias", "0"},
                                              {"depthBiasSlopeFactor", "0"},
                                              {"blendEnabled", "false"},
                                              {"colorBlendEquation", "ADD"},
                                              {"alphaBlendEquation", "ADD"},
                                              {"sourceColorFactor", "ONE"},
                                              {"sourceAlphaFactor", "ONE"},
                                              {"targetColorFactor", "ZERO"},
                                              {"targetAlphaFactor", "ZERO"},
                                              {"colorWriteMask0", "true"},
                                              {"colorWriteMask1", "true"},
                                              {"colorWriteMask2", "true"},
                                              {"colorWriteMask3", "true"},
                                              {"depthTestEnabled", "false"},
                                              {"depthWriteEnabled", "true"},
                                              {"depthTestFunc", "LEQUAL"},
                                              {"stencilTestEnabled", "false"},
                                              {"stencilTestFunc", "ALWAYS"},
                                              {"stencilFailOp", "KEEP"},
                                              {"stencilPassOp", "KEEP"},
                                              {"stencilDepthFailOp", "KEEP"},
                                              {"stencilCompareMask", "0"},
                                              {"stencilReference", "0"},
                                              {"stencilWriteMask", "0"}}));
    WrittenElement const none([&](tinyxml2::XMLElement& e) { WriteTo(e, state, true, state); });
    EXPECT_TRUE(none.GetAttributes().empty());
}

TEST(PipelineStateTest, DifferenceRuleWritesWhatDiffers) {
    RenderState const reference;
    struct Case {
        char const* name;
        std::function<void(RenderState&)> change;
        // Attributes come out in the fixed order of the full list, not in the order of assignment:
        // the last case sets stencilWriteMask first, but colorWriteMask3 is expected ahead of it.
        Attributes expected;
        bool equal;
    };
    // One lambda in the table captures this by reference, so it has to be declared before the
    // table and live through the loop.
    float const nan = std::numeric_limits<float>::quiet_NaN();
    Case const cases[] = {
        {"negative zero equals zero", [](RenderState& s) { s.constantDepthBias = -0.0f; }, {}, true},
        {"a NaN equals nothing", [&](RenderState& s) { s.depthBiasSlopeFactor = nan; },
         {{"depthBiasSlopeFactor", "nan"}}, false},
        {"one third", [](RenderState& s) { s.constantDepthBias = 1.0f / 3.0f; }, {{"constantDepthBias", "0.33333334"}},
         false},
        {"tiny and exact floats", [](RenderState& s) { s.constantDepthBias = 1e-9f; s.depthBiasSlopeFactor = 1.5f; },
         {{"constantDepthBias", "9.9999997e-10"}, {"depthBiasSlopeFactor", "1.5"}}, false},
        {"depth and stencil functions have names of their own",
         [](RenderState& s) { s.depthTestFunc = DepthTestFunc::NOTEQUAL; s.stencilTestFunc = StencilTestFunc::NOT_EQUAL; },
         {{"depthTestFunc", "NOTEQUAL"}, {"stencilTestFunc", "NOT_EQUAL"}}, false},
        {"masks in order", [](RenderState& s) { s.stencilWriteMask = 0xff; s.colorWriteMask3 = false; },
         {{"colorWriteMask3", "false"}, {"stencilWriteMask", "255"}}, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh default state, so one change cannot leak into the next.
        RenderState state;
        c.change(state);
        EXPECT_EQ(state == reference, c.equal);
        WrittenElement const written([&](tinyxml2::XMLElement& e) { WriteTo(e, state, true, reference); });
        EXPECT_EQ(written.GetAttributes(), c.expected);
    }
}

// GCC 12 at -O2 takes the small vectors inside this table's layouts for uninitialised once the
// table's construction is inlined; they are not. (clang has no such warning.)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Attachments do not follow the plain difference rule. A colour attachment writes all its
// attributes even when it equals the default one and only differences are asked for. An empty
// depth-stencil is dropped in that mode but written in full otherwise. The sample count is an
// ordinary attribute: e4 is written as a difference, e1 is not.
TEST(PipelineStateTest, RenderPassLayoutWritesEveryColorAttachmentAndADepthStencilThatIsNotEmpty) {
    using Attachment = RenderPassLayout::Attachment;
    RenderPassLayout const reference;
    struct Case {
        char const* name;
        RenderPassLayout layout;
        bool onlyDifferences;
        Attributes attributes;
        std::vector<std::string> children;
        Attributes depthStencil;
    };
    // The third case shows what this holds: undefined format and layout, and a load operation of
    // eDontCare. A depth-stencil is compared with these values when only differences are written.
    Attachment const empty{};
    // The load operation is the same as in the empty attachment, so the last case expects only
    // format and postPassLayout.
    Attachment const depth{vk::Format::eD32Sfloat, vk::ImageLayout::eDepthStencilAttachmentOptimal, vk::AttachmentLoadOp::eDontCare};
    Case const cases[] = {
        {"default colour attachment, differences only",
         {vk::SampleCountFlagBits::e1, {RenderPassLayout::DEFAULT_COLOR_ATTACHMENT}, {}}, true, {}, {"ColorAttachment"}, {}},
        {"empty depth-stencil, differences only", {vk::SampleCountFlagBits::e4, {}, empty}, true,
         {{"numMultiSamples", "e4"}}, {}, {}},
        {"empty depth-stencil, everything", {vk::SampleCountFlagBits::e1, {}, empty}, false,
         {{"numMultiSamples", "e1"}}, {"DepthStencilAttachment"},
         {{"format", "eUndefined"}, {"postPassLayout", "eUndefined"}, {"loadOp", "eDontCare"}}},
        {"depth-stencil that does not clear", {vk::SampleCountFlagBits::e1, {}, depth}, true, {},
         {"DepthStencilAttachment"}, {{"format", "eD32Sfloat"}, {"postPassLayout", "eDepthStencilAttachmentOptimal"}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        WrittenElement const written([&](tinyxml2::XMLElement& e) { c.layout.Serialize(e, c.onlyDifferences, reference); });
        EXPECT_EQ(written.GetAttributes(), c.attributes);
        // This comparison catches an absent or surplus child. The two conditions below therefore
        // only guard against a null pointer and cannot hide a lost attachment.
        EXPECT_EQ(written.GetChildNames(), c.children);
        if (auto const* color = written.Child("ColorAttachment")) {
            // The expected attributes are fixed rather than taken from the case, as the table has
            // a single colour attachment. A case with another one would need a field of its own,
            // as the depth-stencil has.
            EXPECT_EQ(WrittenElement::AttributesOf(color),
                      (Attributes{{"format", "eR8G8B8A8Unorm"}, {"postPassLayout", "eColorAttachmentOptimal"},
                                  {"loadOp", "eClear"}}));
        }
        if (auto const* depthStencil = written.Child("DepthStencilAttachment")) {
            EXPECT_EQ(WrittenElement::AttributesOf(depthStencil), c.depthStencil);
        }
    }
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A value without an enumerator falls back to its decimal number, so 999 gives "999". A sample
// count of 3, which is two flag bits together, gives "3" and not a pair of names.
TEST(PipelineStateTest, VulkanNamesOutsideTheKnownRangesStillWriteSomething) {
    struct Case {
        // Holds the finished text instead of the input, because the inputs are of different enum
        // types and could not share one field.
        std::string text;
        std::string expected;
    };
    Case const cases[] = {
        {VulkanToXMLText(vk::Format::eAstc12x12SrgbBlock), "eAstc12x12SrgbBlock"},
        {VulkanToXMLText(vk::ImageLayout::ePreinitialized), "ePreinitialized"},
        {VulkanToXMLText(vk::ImageLayout::ePresentSrcKHR), "ePresentSrcKHR"},
        {VulkanToXMLText(vk::AttachmentLoadOp::eNoneEXT), "eNoneEXT"},
        {VulkanToXMLText(vk::SampleCountFlagBits::e64), "e64"},
        {VulkanToXMLText(static_cast<vk::Format>(999)), "999"},
        {VulkanToXMLText(static_cast<vk::SampleCountFlagBits>(3)), "3"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.text, c.expected);
}

// Covers two containers that write one child per entry. For both, being empty and being equal to
// the reference are separate cases with different results.
TEST(PipelineStateTest, ConstantsAndStreamsWriteTheirChildren) {
    SpecializationConstants constants;
    // Each entry is an id and a value, and the type of the value decides the type attribute. The
    // id 0 is left out of the first child because only differences are written, while type and
    // value appear in each child.
    constants.constants = {{0, true}, {3, 2.5f}, {7, -4}};
    WrittenElement const written([&](tinyxml2::XMLElement& e) { constants.Serialize(e, true, {}); });
    std::vector<Attributes> children;
    // Only the first step filters by name; the following siblings are taken whatever they are
    // called, so a stray element after the first constant would show up in the comparison.
    for (auto const* child = written.Child("Constant"); child != nullptr; child = child->NextSiblingElement())
        children.push_back(WrittenElement::AttributesOf(child));
    EXPECT_EQ(children, (std::vector<Attributes>{{{"type", "bool"}, {"value", "true"}},
                                                 {{"id", "3"}, {"type", "float"}, {"value", "2.5"}},
                                                 {{"id", "7"}, {"type", "int"}, {"value", "-4"}}}));
    // Without constants there is nothing to write, even when everything is asked for. The empty
    // vertex stream below behaves differently: it still writes isPerInstance and a VertexFormat
    // element with no children.
    WrittenElement const none([&](tinyxml2::XMLElement& e) { SpecializationConstants().Serialize(e, false, {}); });
    EXPECT_TRUE(none.GetChildNames().empty());

    VertexStreamFormat const empty;
    WrittenElement const emptyStream([&](tinyxml2::XMLElement& e) { empty.Serialize(e, false, empty); });
    EXPECT_EQ(emptyStream.GetAttributes(), (Attributes{{"isPerInstance", "false"}}));
    EXPECT_EQ(emptyStream.GetChildNames(), std::vector<std::string>{"VertexFormat"});
    EXPECT_EQ(emptyStream.Child("VertexFormat")->FirstChildElement(), nullptr);

    // Only the stride differs: the formats are unequal, yet their XML is the same.
    VertexStreamFormat a;
    // An attribute is a location, then either a VertexAttributeType or a Vulkan format, then a
    // size. The sizes 12 and 4 add up to the stride of 16 set next.
    a.vertexFormat.attributes = {{0, VertexAttributeType::FLOAT3, 12}, {1, vk::Format::eR8G8B8A8Unorm, 4}};
    a.vertexFormat.stride = 16;
    VertexStreamFormat b = a;
    b.vertexFormat.stride = 20;
    // The stride takes part in equality although no XML attribute carries it, so equal XML does
    // not prove equal formats.
    EXPECT_FALSE(a == b);
    // Against itself the stream writes nothing at all, not even the VertexFormat element that the
    // full form has when empty.
    WrittenElement const sameAsReference([&](tinyxml2::XMLElement& e) { a.Serialize(e, true, a); });
    EXPECT_TRUE(sameAsReference.GetAttributes().empty());
    EXPECT_TRUE(sameAsReference.GetChildNames().empty());
    WrittenElement const writtenA([&](tinyxml2::XMLElement& e) { a.Serialize(e, true, empty); });
    WrittenElement const writtenB([&](tinyxml2::XMLElement& e) { b.Serialize(e, true, empty); });
    EXPECT_EQ(writtenA.ToText(), writtenB.ToText());
    auto const* first = writtenA.Child("VertexFormat")->FirstChildElement("VertexAttribute");
    // Must stop the test here, since the last check steps from this element to its sibling.
    ASSERT_NE(first, nullptr);
    // Location 0 is written here, unlike the constant id 0 above. The second argument of the
    // attribute decides the name: a VertexAttributeType goes under type, a Vulkan format under
    // format.
    EXPECT_EQ(WrittenElement::AttributesOf(first), (Attributes{{"location", "0"}, {"type", "FLOAT3"}, {"size", "12"}}));
    EXPECT_EQ(WrittenElement::AttributesOf(first->NextSiblingElement()),
              (Attributes{{"location", "1"}, {"format", "eR8G8B8A8Unorm"}, {"size", "4"}}));
}

// Ties two lists together by order as well as content: the format of the nth VertexAttributeType
// must be the nth required format. Adding a type therefore means adding its format at the same
// position in VulkanPhysicalDevice.
TEST(PipelineStateTest, AttributeTypesGiveTheFormatsEveryDeviceMustRead) {
    std::vector<vk::Format> formats;
    // The argument only selects which enum's names to list; its value does not matter here.
    for (EnumName<VertexAttributeType> const& type : GetEnumNames(VertexAttributeType{}))
        formats.push_back(VertexAttribute{0, type.value, 0}.GetFormat());
    std::span<vk::Format const> const required = VulkanPhysicalDevice::GetRequiredVertexFormats();
    // Copied into a vector because std::span has no equality operator.
    EXPECT_EQ(formats, std::vector<vk::Format>(required.begin(), required.end()));
    EXPECT_EQ(VertexAttribute().GetFormat(), vk::Format::eR32G32B32Sfloat);
    // A format given directly is returned as it is, without the mapping from types. The outer
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ((VertexAttribute{0, vk::Format::eR8G8B8A8Unorm, 4}.GetFormat()), vk::Format::eR8G8B8A8Unorm);
}

// Sample zero for both wins whenever both support it, even if average is available too. Different
// modes for depth and stencil need the independent flag. With only independentNone, depth keeps
// its mode and stencil gets none, so depth average with stencil zero gives average and none. If
// that is not allowed either, both end up as none, as in the fifth case.
TEST(PipelineStateTest, DepthStencilResolveTakesTheFirstSupportedRow) {
    using Mode = vk::ResolveModeFlagBits;
    Mode const zero = Mode::eSampleZero;
    Mode const average = Mode::eAverage;
    Mode const none = Mode::eNone;
    struct Case {
        char const* name;
        vk::ResolveModeFlags depth;
        vk::ResolveModeFlags stencil;
        // Allows any two supported modes to be combined, while the next flag covers only pairs in
        // which one side is none.
        bool independent;
        bool independentNone;
        DepthStencilResolveModes expected;
    };
    Case const cases[] = {
        {"sample zero only, as lavapipe", zero, zero, false, false, {zero, zero}},
        {"both everything", zero | average, zero | average, true, true, {zero, zero}},
        {"stencil average, independent", zero, average, true, false, {zero, average}},
        {"stencil average, not independent", zero, average, false, true, {zero, none}},
        {"stencil nothing, not independent to none", zero, {}, true, false, {none, none}},
        {"average for both", average, average, false, false, {average, average}},
        {"depth average alone", average, zero, false, true, {average, none}},
        {"nothing", {}, {}, true, true, {none, none}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The Vulkan structure takes independentResolveNone before independentResolve, the reverse
        // of the order in Case. Both are booleans, so swapping them would compile and quietly test
        // the wrong rows.
        vk::PhysicalDeviceDepthStencilResolveProperties properties(c.depth, c.stencil, c.independentNone, c.independent);
        EXPECT_EQ(ChooseDepthStencilResolveModes(properties), c.expected);
    }
}

}  // namespace
}  // namespace kesh
