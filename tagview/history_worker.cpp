/*
 * Runs history queries one at a time on a private thread and hands the newest answer back to the
 * owner's thread. Ask leaves a question in m_waiting, Run takes it and calls Answer, and Deliver,
 * queued to the owner's thread, emits the result. Serials tie the two sides together: an answer
 * whose serial isn't the latest in m_serial is dropped. m_mutex guards the exchange, while m_query
 * and m_queryPath belong to the worker thread and are used without it.
 */
#include "tagview/history_worker.h"

#include <QMetaObject>
#include <chrono>

namespace veltora {

HistoryTabWorker::HistoryTabWorker(QObject* parent) : QObject(parent) {
    // Registers the type with Qt so that an answer can also travel through a queued connection.
    qRegisterMetaType<HistoryAnswer>();
    // Started in the constructor's body, when the mutex, the condition and the other members Run
    // uses at once are already built.
    m_thread = std::thread([this] { Run(); });
}

HistoryTabWorker::~HistoryTabWorker() {
    {
        // Run clears m_cancel under this same lock, and only after finding m_stop false, so the
        // cancel set here can't be wiped by a job just starting.
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_waiting.reset();
        m_cancel = true;
    }
    m_changed.notify_all();
    // The thread uses the members until Run returns, so it must be joined before they are
    // destroyed.
    m_thread.join();
}

void HistoryTabWorker::SetFile(const std::string& path) {
    m_path = path;
    std::lock_guard lock(m_mutex);
    m_nextPath = path;
    // The waiting question was meant for the file before. It gets no answer, so the caller has to
    // Ask again after a change of file.
    m_waiting.reset();
    if (m_runningSerial != 0) m_cancel = true;
}

std::uint64_t HistoryTabWorker::Ask(HistoryAsk ask) {
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(m_mutex);
        // Counting starts at 1, which leaves 0 free to mean that nothing runs.
        serial = ++m_serial;
        m_waiting.emplace(serial, std::move(ask));
        // An answer finished but not yet delivered is out of date from here on.
        m_answer.reset();
        if (m_runningSerial != 0) m_cancel = true;
    }
    m_changed.notify_all();
    return serial;
}

// Takes the answer out of m_answer, so the Deliver call that Run queues for it finds nothing and
// emits nothing. If the latest question was dropped by SetFile, this waits out the whole timeout.
std::optional<HistoryAnswer> HistoryTabWorker::WaitAnswer(int timeoutMs) {
    std::unique_lock lock(m_mutex);
    const auto ready = [this] { return m_answer && m_answer->serial == m_serial; };
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) return {};
    std::optional<HistoryAnswer> answer = std::move(m_answer);
    m_answer.reset();
    return answer;
}

std::uint64_t HistoryTabWorker::RunningSerial() {
    std::lock_guard lock(m_mutex);
    return m_runningSerial;
}

void HistoryTabWorker::Deliver() {
    std::optional<HistoryAnswer> answer;
    {
        std::lock_guard lock(m_mutex);
        if (!m_answer || m_answer->serial != m_serial) return;
        answer = std::move(m_answer);
        m_answer.reset();
    }
    // Emitted after the lock is released: a slot connected directly may call Ask, which takes the
    // same mutex and would otherwise deadlock.
    emit answered(*answer);
}

void HistoryTabWorker::Run() {
    for (;;) {
        std::pair<std::uint64_t, HistoryAsk> job;
        std::string path;
        {
            std::unique_lock lock(m_mutex);
            // m_changed also signals finished answers, so the predicate has to tell a new question
            // or a stop from other wakeups.
            m_changed.wait(lock, [this] { return m_stop || m_waiting.has_value(); });
            if (m_stop) return;
            job = std::move(*m_waiting);
            m_waiting.reset();
            path = m_nextPath;
            // Set in the same locked step that takes the job and clears the flag. A later Ask
            // therefore sees this job as running, and its cancel can't be cleared by mistake.
            m_runningSerial = job.first;
            m_cancel = false;
        }
        HistoryAnswer answer;
        // The open file is kept from question to question. It is opened again when the path
        // changes or when a failure has emptied m_query.
        if (path != m_queryPath || !m_query) {
            m_query.reset();
            m_queryPath = path;
            std::string error;
            m_query = HistoryQuery::Open(path, error);
            if (!m_query) {
                answer.status = QueryStatus::Failed;
                answer.error = error;
            }
        }
        if (m_query) answer = Answer(job.second, m_cancel);
        // Filled in after Answer, which returns a fresh object and would overwrite them. An answer
        // for a file that didn't open gets its serial here too, so it is delivered as Failed.
        answer.serial = job.first;
        answer.ask = std::move(job.second);
        if (answer.status == QueryStatus::Failed) m_query.reset();  // opened again next time
        {
            std::lock_guard lock(m_mutex);
            m_runningSerial = 0;
            if (answer.status == QueryStatus::Cancelled) {
                ++m_cancelled;
                continue;
            }
            if (answer.serial != m_serial) continue;  // a newer question is waiting
            m_answer = std::move(answer);
        }
        m_changed.notify_all();
        // Queued to the owner's thread; dropped with the worker if it is gone by then.
        QMetaObject::invokeMethod(this, &HistoryTabWorker::Deliver, Qt::QueuedConnection);
    }
}

HistoryAnswer HistoryTabWorker::Answer(const HistoryAsk& ask, const std::atomic<bool>& cancel) {
    const auto began = std::chrono::steady_clock::now();
    HistoryAnswer answer;
    QueryBounds bounds;
    bounds.maxRows = ask.maxRows;
    bounds.cancel = &cancel;
    const TimeRange range{ask.sinceMs, ask.untilMs};
    // Joins the results of several queries: the first status other than Ok stays, and rows that
    // come after it are left out.
    const auto take = [&answer](auto&& result, auto& into) {
        if (answer.status != QueryStatus::Ok) return;
        answer.status = result.status;
        answer.error = std::move(result.error);
        answer.truncated = answer.truncated || result.truncated;
        into = std::move(result.rows);
    };
    switch (ask.kind) {
        case HistoryAsk::Kind::Timeline: {
            VisitFilter filter;
            filter.range = range;
            take(m_query->Visits(filter, bounds), answer.visits);
            take(m_query->Outages(range, std::nullopt, bounds), answer.outages);
            break;
        }
        case HistoryAsk::Kind::Tag: {
            VisitFilter filter;
            filter.tag = ask.tag;
            filter.range = range;
            take(m_query->Visits(filter, bounds), answer.visits);
            take(m_query->Strength(ask.tag, range, bounds), answer.minutes);
            take(m_query->Outages(range, std::nullopt, bounds), answer.outages);
            break;
        }
        case HistoryAsk::Kind::Last:
            take(m_query->Last(ask.tags, bounds), answer.last);
            break;
    }
    // A cancel arriving after the last query has finished still counts. It also replaces Failed,
    // in which case Run keeps the file open.
    if (cancel.load()) answer.status = QueryStatus::Cancelled;
    answer.queryMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    return answer;
}

}  // namespace veltora
