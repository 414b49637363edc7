#pragma once

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <variant>

namespace tinyxml2 {
class XMLElement;
}

namespace kesh {

// Values for a pipeline's shader specialization constants, in order. A plain value; any thread.
struct SpecializationConstants {
    struct Constant {
        bool operator==(Constant const& other) const = default;

        uint32_t id = 0;
        // XML type names "bool", "int" and "float", in this order.
        std::variant<bool, int32_t, float> value;
    };

    // One "Constant" child per constant: "id" (left out when `onlyDifferences` is set and the
    // id is 0), "type" and "value". The reference is not consulted.
    void Serialize(tinyxml2::XMLElement& element, bool onlyDifferences, SpecializationConstants const& reference) const;

    bool operator==(SpecializationConstants const& other) const = default;

    boost::container::small_vector<Constant, 8> constants;
};

}  // namespace kesh
