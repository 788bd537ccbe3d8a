/*
 * Runs history queries against real SQLite files and checks how they limit, cancel, isolate and
 * refuse. MakeHistory first writes the file in the test's own folder, then Open attaches a query
 * object to the same path. That order matters, because opening fails when the file is absent,
 * which the last test relies on. The limit and cancel tests share one large generated table, while
 * the concurrency test starts from the small known history.
 */
#include "history/history_query.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>

#include "tests/tools/history/history_fixture.h"

namespace veltora {
namespace {

using testing::kKnownHistory;

class HistoryQueryTest : public testing::HistoryFolder {
protected:
    HistoryQuery Open() {
        std::string error;
        std::optional<HistoryQuery> query = HistoryQuery::Open(m_history, error);
        EXPECT_TRUE(query) << error;
        // *query is an lvalue inside the optional, so without std::move the return would ask for a
        // copy.
        return std::move(*query);
    }
};

// 20,000 visits of 200 tags, one a minute each, from 2026-12-01.
constexpr const char* kManyVisits = R"sql(
INSERT INTO readers (id, name, first_ms, last_ms) VALUES (1, 'r', 0, 0);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
INSERT INTO visits (reader_id, tag, arrived_ms, last_ms, departed_ms, reports, strength_min,
                    strength_max, strength_mean, unheard, ended)
SELECT 1, i % 200, 1796083200000 + i * 60000, 1796083200000 + i * 60000 + 30000,
       1796083200000 + i * 60000 + 30000, 30, -70, -50, -60, 0, 'away' FROM n;
)sql";

TEST_F(HistoryQueryTest, RowsAreBoundedAndTheCutIsSaid) {
    MakeHistory(kManyVisits);
    HistoryQuery query = Open();
    QueryBounds bounds;
    bounds.maxRows = 5;
    // An empty filter matches all 20,000 visits, so the limit of 5 cuts the result to the oldest
    // five.
    const QueryResult<VisitRow> cut = query.Visits({}, bounds);
    EXPECT_EQ(cut.status, QueryStatus::Ok);
    EXPECT_EQ(cut.rows.size(), 5u);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.rows.front().arrivedMs, 1796083200000);

    VisitFilter oneTag;
    oneTag.tag = 3;
    // Tag 3 occurs at i = 3, 203, ... 19803, which is 100 visits, and the default bounds leave
    // them whole.
    const QueryResult<VisitRow> whole = query.Visits(oneTag);
    EXPECT_EQ(whole.rows.size(), 100u);
    EXPECT_FALSE(whole.truncated);
    const QueryResult<LastHeardRow> last = query.Last({3, 4}, bounds);
    ASSERT_EQ(last.rows.size(), 2u);
    // 19803 is the last i below 20000 with i % 200 == 3.
    EXPECT_EQ(last.rows[0].visit.arrivedMs, 1796083200000 + 19803 * 60000LL);
}

TEST_F(HistoryQueryTest, ACancelledQueryStopsAndReturnsNothing) {
    MakeHistory(kManyVisits);
    HistoryQuery query = Open();
    // Set before the query starts, so the outcome does not depend on timing.
    std::atomic<bool> cancel{true};
    QueryBounds bounds;
    bounds.cancel = &cancel;
    const QueryResult<VisitRow> stopped = query.Visits({}, bounds);
    EXPECT_EQ(stopped.status, QueryStatus::Cancelled);
    EXPECT_TRUE(stopped.rows.empty());
    cancel = false;
    EXPECT_EQ(query.Visits({}, bounds).rows.size(), 20000u) << "the connection is usable after";
}

TEST_F(HistoryQueryTest, ReadsWhileAMonitorHoldsAWriteOpen) {
    MakeHistory(kKnownHistory);
    HistoryOpen writer = OpenHistoryForWriting(m_history);
    ASSERT_TRUE(writer.error.empty()) << writer.error;
    // BEGIN IMMEDIATE takes the write lock at once and keeps it while the reader opens and
    // queries. The known history has no tag 55, so a row for it can come only from this
    // transaction.
    ASSERT_EQ(ExecSql(writer.db.get(),
                      "BEGIN IMMEDIATE; INSERT INTO visits (reader_id, tag, arrived_ms, last_ms, "
                      "reports, strength_min, strength_max, strength_mean) "
                      "VALUES (1, 55, 1798110000000, 1798110000000, 1, -60, -60, -60);"),
              "");
    HistoryQuery query = Open();
    VisitFilter filter;
    filter.tag = 55;
    const QueryResult<VisitRow> during = query.Visits(filter);
    EXPECT_EQ(during.status, QueryStatus::Ok);
    EXPECT_TRUE(during.rows.empty()) << "half a transaction is never seen";
    ASSERT_EQ(ExecSql(writer.db.get(), "COMMIT"), "");
    EXPECT_EQ(query.Visits(filter).rows.size(), 1u) << "a committed second is";
}

TEST_F(HistoryQueryTest, OpeningNeverMakesAFile) {
    std::string error;
    EXPECT_FALSE(HistoryQuery::Open(m_history, error));
    EXPECT_NE(error.find(m_history), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(m_history));
}

}  // namespace
}  // namespace veltora
