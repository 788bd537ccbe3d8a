#pragma once
// How the monitor's process allocates its large blocks.

namespace veltora {

// Has malloc map every block of 1 MiB or more apart and unmap it when it is freed, at a
// fixed threshold. Glibc's own threshold rises to the size of each mapped block freed, after
// which the tag table's, the history's and the summaries' blocks of tens of megabytes come
// from the heap, whose freed room is kept: with a million tags, 15 MiB more at the peak.
// Call it first in main. Where malloc is not glibc's, or refuses, it changes nothing.
void MapLargeBlocksApart() noexcept;

}  // namespace veltora
