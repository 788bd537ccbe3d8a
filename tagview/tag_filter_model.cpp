/*
 * Decides which tag rows are shown and when they are sorted again, reading the source model
 * through its roles.
 */
#include "tagview/tag_filter_model.h"

#include "tagview/tag_table_model.h"

namespace veltora {

TagFilterModel::TagFilterModel(QObject* parent) : QSortFilterProxyModel(parent) {
    setSortRole(TagTableModel::SortRole);
    setDynamicSortFilter(true);
}

void TagFilterModel::SetTagFilter(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed == m_tagFilter) return;
    m_tagFilter = trimmed;
    invalidateRowsFilter();
}

void TagFilterModel::SetActiveOnly(bool activeOnly) {
    if (activeOnly == m_activeOnly) return;
    m_activeOnly = activeOnly;
    invalidateRowsFilter();
}

void TagFilterModel::HoldOrder(bool held) {
    // The proxy's own dynamic setting serves as the held state, inverted, so no second flag can
    // disagree with it.
    if (held == !dynamicSortFilter()) return;
    // Turning it on again sorts at once.
    setDynamicSortFilter(!held);
    if (!held) invalidateRowsFilter();
}

bool TagFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    // The quiet role does not depend on the column, so the tag ID cell serves both tests.
    const QModelIndex tag = sourceModel()->index(sourceRow, TagTableModel::TagId, sourceParent);
    if (m_activeOnly && tag.data(TagTableModel::QuietRole).toBool()) return false;
    return m_tagFilter.isEmpty() || tag.data(Qt::DisplayRole).toString().contains(m_tagFilter);
}

}  // namespace veltora
