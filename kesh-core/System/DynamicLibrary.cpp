#include "kesh-core/System/DynamicLibrary.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/String.h"

#include <cassert>
#include <dlfcn.h>

namespace kesh {

struct DynamicLibrary::Pimpl {
    String path;
    void* handle = nullptr;

    ~Pimpl() {
        if (handle != nullptr)
            dlclose(handle);
    }
};

std::optional<DynamicLibrary> DynamicLibrary::CreateFromFile(File const& file) {
    auto state = std::make_unique<Pimpl>();
    // Always a path with a folder in it: the loader would look a bare name up on the
    // library search path, which the environment can redirect to another library.
    state->path = File::ToAbsolutePath(file.GetPath());
    state->handle = dlopen(state->path.GetCString(), RTLD_NOW | RTLD_LOCAL);
    if (state->handle == nullptr) {
        char const* reason = dlerror();
        Logger::Instance().Print(LogLevel::Error, "Failed loading library from '", state->path,
                                 "': ", reason != nullptr ? reason : "");
        return std::nullopt;
    }
    Logger::Instance().Print(LogLevel::Info, "Successfully loaded library from '", state->path, "'.");
    return DynamicLibrary(std::move(state));
}

DynamicLibrary::DynamicLibrary(std::unique_ptr<Pimpl> state) : pimpl(std::move(state)) {}
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept = default;
DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept = default;
DynamicLibrary::~DynamicLibrary() = default;

void* DynamicLibrary::GetSymbol(String const& name) const {
    assert(pimpl != nullptr && "GetSymbol on a moved-from DynamicLibrary");
    return dlsym(pimpl->handle, name.GetCString());
}

}  // namespace kesh
