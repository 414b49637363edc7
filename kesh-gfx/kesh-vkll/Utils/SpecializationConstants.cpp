/*
 * Writes each specialization constant as a child element, in list order, choosing the type name
 * and the value's text by the alternative the variant holds.
 */
#include "kesh-gfx/kesh-vkll/Utils/SpecializationConstants.h"

#include "kesh-gfx/kesh-vkll/Utils/XMLAttributeText.h"

#include <tinyxml2.h>

#include <cstdio>

namespace kesh {

void SpecializationConstants::Serialize(tinyxml2::XMLElement& element, bool onlyDifferences,
                                        SpecializationConstants const&) const {
    // Tinyxml2 nodes belong to the document that creates them, so the children must come from the
    // element's own document.
    tinyxml2::XMLDocument& document = *element.GetDocument();
    for (Constant const& constant : constants) {
        tinyxml2::XMLElement* child = document.NewElement("Constant");
        element.InsertEndChild(child);
        if (!onlyDifferences || constant.id != 0)
            child->SetAttribute("id", UnsignedToXMLText(constant.id).c_str());
        if (bool const* flag = std::get_if<bool>(&constant.value)) {
            child->SetAttribute("type", "bool");
            child->SetAttribute("value", BoolToXMLText(*flag).c_str());
        } else if (int32_t const* number = std::get_if<int32_t>(&constant.value)) {
            char text[24];
            std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(*number));
            child->SetAttribute("type", "int");
            child->SetAttribute("value", text);
        } else {
            // Only float is left once bool and int32_t are ruled out. A further variant
            // alternative needs its own branch above, or std::get throws here.
            child->SetAttribute("type", "float");
            child->SetAttribute("value", FloatToXMLText(std::get<float>(constant.value)).c_str());
        }
    }
}

}  // namespace kesh
