/*
 * Maps and unmaps anonymous private pages for large buffers, both sides rounding the size alike so
 * that a block goes back whole.
 */
#include "VeApi/Internal/Allocators/LargeBlocks.h"

#include <sys/mman.h>
#include <unistd.h>

#if defined(KESH_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

namespace kesh::LargeBlocks {
namespace {

size_t RoundToPages(size_t bytes) {
    static size_t const pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, 131073 bytes become 33 pages, 135168 bytes; an exact multiple stays as
    // it is.
    return (bytes + pageSize - 1) / pageSize * pageSize;
}

}  // namespace

void* Map(size_t bytes) {
    size_t const length = RoundToPages(bytes);
    void* const block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A size of zero ends here too, as mmap rejects an empty length.
    if (block == MAP_FAILED)
        throw std::bad_alloc();
#if defined(KESH_ADDRESS_SANITIZER)
    // The leak check looks for the heap blocks these point to here too.
    __lsan_register_root_region(block, length);
#endif
    return block;
}

void Unmap(void* block, size_t bytes) {
    if (block == nullptr)
        return;
    size_t const length = RoundToPages(bytes);
#if defined(KESH_ADDRESS_SANITIZER)
    // Before the unmapping, or a leak check could read pages already gone.
    __lsan_unregister_root_region(block, length);
#endif
    munmap(block, length);
}

}  // namespace kesh::LargeBlocks
