#pragma once
// The tag view's table order and filter: sorting by each column's own value (numbers as
// numbers), a tag ID filter and an "active only" switch.

#include <QSortFilterProxyModel>
#include <QString>

namespace veltora {

class TagFilterModel final : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit TagFilterModel(QObject* parent = nullptr);

    // Keeps only the tags whose ID, in decimal, contains `text` (all when empty).
    void SetTagFilter(const QString& text);
    // Keeps only the tags not marked quiet.
    void SetActiveOnly(bool activeOnly);
    // While held, changed rows keep their places (and their filtering) and new rows come
    // last; on release the rows are sorted and filtered again.
    void HoldOrder(bool held);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    QString m_tagFilter;
    bool m_activeOnly = false;
};

}  // namespace veltora
