/*
 * Rounds a buffer inward to whole pages before asking for huge pages behind it, and sets glibc's
 * mmap threshold.
 */
#include "platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace mirelo::platform {

void advise_huge_pages(void* data, std::size_t size) noexcept {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // With a page of 4096, begin 5000 and size 10000, first is 8192 and last is 12288, so one page
    // is advised; a buffer inside one page advises nothing.
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + size) / page * page;
    if (last > first) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

void map_large_allocations_apart(std::size_t size) noexcept {
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(size));
}

}  // namespace mirelo::platform
