#pragma once

#include <memory>
#include <optional>

namespace kesh {

class File;
class String;

// A shared library loaded at run time, closed when the object goes away. Movable; a
// moved-from object holds nothing and may only be destroyed or assigned. Any thread.
class DynamicLibrary {
public:
    // Loads the library by its absolute path (a relative path is taken from the current
    // working folder, never looked up on the library search path), binding every symbol at
    // once and sharing none with libraries loaded later. Empty, with one error line giving
    // the loader's reason, when it can't be loaded.
    static std::optional<DynamicLibrary> CreateFromFile(File const& file);

    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    ~DynamicLibrary();

    // The address of the exported symbol, or null when the library has none of that name.
    // The caller casts it to the type it expects.
    void* GetSymbol(String const& name) const;

private:
    struct Pimpl;
    explicit DynamicLibrary(std::unique_ptr<Pimpl> state);

    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
