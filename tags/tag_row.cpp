/*
 * Copies a table record into the view's plain values, with one shared reading of the quiet state.
 */
#include "tags/tag_row.h"

namespace veltora {

TagRowState ReadTagState(const TagRecord& record) {
    return {record.TagID, record.History.MarkedQuiet()};
}

TagRow ReadTagRow(const TagRecord& record) {
    TagRow row;
    row.tagId = record.TagID;
    row.frame = record.Frame;
    row.flags = record.Flags;
    row.quiet = ReadTagState(record).quiet;
    row.strength = record.MaxStrength;
    // Average divides by the sample count, so an empty history must not reach it.
    row.average = row.quiet || record.History.Count() == 0 ? 0 : record.History.Average();
    return row;
}

}  // namespace veltora
