#pragma once
// Asks a history file questions on a thread of its own, so that the tag view's History tab
// never reads the file on the main thread. The exchange is bounded both ways: at most one
// question waits (a newer one takes its place) and at most one answer (the latest); a
// question still running when a newer one is asked is cancelled through the query's
// cancel flag, and its answer is dropped.

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "history/history_query.h"

namespace veltora {

struct HistoryAsk {
    enum class Kind {
        Timeline,  // every visit and outage overlapping the range
        Tag,       // one tag's visits and its minutes in the range
        Last,      // the last visit of each of `tags`
    };
    Kind kind = Kind::Timeline;
    std::int64_t sinceMs = 0;
    std::int64_t untilMs = 0;
    std::int64_t tag = 0;
    std::vector<std::int64_t> tags;
    std::size_t maxRows = 400000;
};

struct HistoryAnswer {
    std::uint64_t serial = 0;  // Ask()'s return for the question it answers
    HistoryAsk ask;
    QueryStatus status = QueryStatus::Ok;
    std::string error;  // when Failed: the file could not be opened or read
    bool truncated = false;
    std::vector<VisitRow> visits;
    std::vector<OutageRow> outages;
    std::vector<MinuteRow> minutes;
    std::vector<LastHeardRow> last;
    double queryMs = 0;  // the time the worker took, for the tab's bottom line
};

class HistoryTabWorker final : public QObject {
    Q_OBJECT
public:
    explicit HistoryTabWorker(QObject* parent = nullptr);
    // Cancels what runs and waits for the thread (a cancelled query stops within a few
    // thousand SQLite steps).
    ~HistoryTabWorker() override;

    // The file the next questions read (opened read-only on the worker's thread; a file
    // that cannot be opened is answered Failed with the reason). Cancels what runs.
    void SetFile(const std::string& path);
    const std::string& File() const noexcept { return m_path; }

    // Queues `ask`, replacing one not yet started and cancelling one running. Returns its
    // serial; answered() brings the answer, on the thread that owns the worker.
    std::uint64_t Ask(HistoryAsk ask);

    // For tests and measurements: waits up to `timeoutMs` for the answer to the latest
    // question and returns it (nothing on timeout). answered() is not emitted for it.
    std::optional<HistoryAnswer> WaitAnswer(int timeoutMs);

    // The serial of the question running now (0: none).
    std::uint64_t RunningSerial();
    // Questions cancelled while they ran, since the worker was made.
    std::uint64_t Cancelled() const noexcept { return m_cancelled.load(); }

signals:
    // The answer to the latest question (older ones are never delivered).
    void answered(const veltora::HistoryAnswer& answer);

private:
    void Run();
    void Deliver();
    HistoryAnswer Answer(const HistoryAsk& ask, const std::atomic<bool>& cancel);

    std::string m_path;  // as last set, on the owning thread

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::string m_nextPath;  // the file for the next question
    std::optional<std::pair<std::uint64_t, HistoryAsk>> m_waiting;
    std::optional<HistoryAnswer> m_answer;
    std::uint64_t m_serial = 0;         // the latest asked
    std::uint64_t m_runningSerial = 0;  // 0: nothing running
    std::atomic<bool> m_cancel{false};  // for the running question
    std::atomic<std::uint64_t> m_cancelled{0};

    // The worker thread's own: its open file.
    std::optional<HistoryQuery> m_query;
    std::string m_queryPath;

    std::thread m_thread;
};

}  // namespace veltora

Q_DECLARE_METATYPE(veltora::HistoryAnswer)
