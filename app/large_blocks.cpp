#include "app/large_blocks.h"

#include <cstdlib>  // for __GLIBC__, which only a C library header defines
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace veltora {

void MapLargeBlocksApart() noexcept {
#if defined(__GLIBC__)
    // A fixed threshold also stops glibc moving the trim threshold with it.
    constexpr int kThreshold = 1 << 20;
    (void)mallopt(M_MMAP_THRESHOLD, kThreshold);
#endif
}

}  // namespace veltora
