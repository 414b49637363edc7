#pragma once

#include "kesh-core/String.h"

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

namespace kesh {

// The name of a shader module or program. Each kind is a type of its own, so a module name
// can't be passed where a program name is expected. Compared and hashed as the whole byte
// string. A plain value; any thread.
template <typename Kind>
class ShaderName {
public:
    ShaderName() = default;
    explicit ShaderName(String name) : text(std::move(name)) {}
    explicit ShaderName(char const* name) : text(name) {}

    String const& GetString() const { return text; }
    bool IsEmpty() const { return text.IsEmpty(); }

    bool operator==(ShaderName const& other) const { return text.GetStdString() == other.text.GetStdString(); }
    bool operator<(ShaderName const& other) const { return text < other.text; }

private:
    String text;
};

template <typename Kind>
std::ostream& operator<<(std::ostream& stream, ShaderName<Kind> const& name) {
    return stream << name.GetString();
}

// A module's name. In a shader folder: the file's path relative to the folder, with the stage
// extension and without a ".spv" suffix ("lines/wide.vert").
using ModuleID = ShaderName<struct ModuleIDKind>;
// A program's name.
using ProgramID = ShaderName<struct ProgramIDKind>;

}  // namespace kesh

template <typename Kind>
struct std::hash<kesh::ShaderName<Kind>> {
    size_t operator()(kesh::ShaderName<Kind> const& name) const noexcept {
        return std::hash<std::string>()(name.GetString().GetStdString());
    }
};
