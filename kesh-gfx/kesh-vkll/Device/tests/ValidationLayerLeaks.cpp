#include "kesh-gfx/kesh-vkll/Device/tests/ValidationLayerLeaks.h"

#include <dlfcn.h>

// Read by the leak check of AddressSanitizer builds at exit.
extern "C" char const* __lsan_default_suppressions() {
    return "leak:libVkLayer_khronos_validation.so\n";
}

namespace kesh::test {

void KeepValidationLayerLoaded() {
    dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace kesh::test
