#pragma once
// Advice to the kernel about memory the program is about to fill.

#include <cstddef>

namespace mirelo::platform {

// Asks for transparent huge pages behind the whole pages of [data, data + size). A large buffer
// filled at once (a request body of tens of megabytes) then costs one page fault per 2 MiB
// instead of one per 4 KiB, which on a virtual machine is most of the cost of taking the bytes
// in. Debian enables them only where asked ("madvise" mode). Advice that is refused changes
// nothing.
void advise_huge_pages(void* data, std::size_t size) noexcept;

}  // namespace mirelo::platform

namespace mirelo::platform {

// Makes every allocation of at least `size` bytes a mapping of its own that goes back to the
// system when freed. glibc otherwise raises this threshold each time it frees such a mapping,
// after which large blocks come from its per-thread arenas and stay resident there once freed:
// request bodies of tens of megabytes, taken in on different connection threads, would each
// leave their growth steps behind in another arena.
void map_large_allocations_apart(std::size_t size) noexcept;

}  // namespace mirelo::platform
