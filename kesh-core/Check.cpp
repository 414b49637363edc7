#include "kesh-core/Check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kesh {

void StopOnBrokenContract(char const* file, int line, char const* message) {
    // No logger: it takes locks, and the broken contract may be one of them.
    char const* name = std::strrchr(file, '/');
    std::fprintf(stderr, "%s(Ln.%d): %s\n", name != nullptr ? name + 1 : file, line, message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace kesh
