#pragma once
// What the tag view reads of one row of the tag table. Every read of a TagRecord by the
// view goes through these two functions, so a change to the row's layout is met here.

#include <cstdint>

#include "tags/tag_table.h"

namespace veltora {

struct TagRow {
    std::int64_t tagId = 0;
    std::int64_t frame = 0;
    std::int16_t flags = 0;
    bool quiet = false;         // marked quiet by the tag tick
    std::int16_t strength = 0;  // the row's current strength figure; meaningless while quiet
    std::int32_t average = 0;   // the average the Tags pane shows; meaningless while quiet

    bool operator==(const TagRow&) const = default;
};

// The row's fields as the view shows them. Cannot fail.
TagRow ReadTagRow(const TagRecord& record);
// The tag ID and state alone, for passes over every row on every tick.
struct TagRowState {
    std::int64_t tagId = 0;
    bool quiet = false;
};
TagRowState ReadTagState(const TagRecord& record);

}  // namespace veltora
