/*
 * Runs history queries one at a time on a single background thread, so the asker does not wait for
 * them. Ask puts a question in a bounded queue under the mutex; Run takes the oldest, hands it to
 * RunHistoryCli with string streams for its output, and turns the returned status into an answer
 * for the callback. The destructor raises m_stop, wakes the thread and joins it.
 */
#include "web/history_worker.h"

#include <chrono>
#include <sstream>

#include "tools/history/history_cli.h"

namespace veltora {

HistoryWorker::HistoryWorker(std::string historyPath, Done done)
    : m_path(std::move(historyPath)), m_done(std::move(done)), m_thread([this] { Run(); }) {}

HistoryWorker::~HistoryWorker() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_waiting.clear();
    }
    m_wake.notify_one();
    // The join has to finish before the members go, since Run uses the mutex, the queue and the
    // callback until it returns.
    m_thread.join();
}

bool HistoryWorker::Ask(std::uint64_t id, std::vector<std::string> args) {
    {
        std::lock_guard lock(m_mutex);
        if (m_waiting.size() >= kMostWaiting) return false;
        m_waiting.emplace_back(id, std::move(args));
    }
    m_wake.notify_one();
    return true;
}

void HistoryWorker::Run() {
    for (;;) {
        std::pair<std::uint64_t, std::vector<std::string>> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_waiting.empty(); });
            if (m_stop) return;
            // Moved out under the lock so that the query itself runs unlocked and Ask is not held
            // up by it.
            job = std::move(m_waiting.front());
            m_waiting.pop_front();
        }
        std::vector<std::string> args = std::move(job.second);
        args.insert(args.end(), {"--history", m_path, "--format", "json"});
        std::ostringstream out;
        std::ostringstream err;
        HistoryCliSystem system;
        system.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        system.getEnv = [](const char* name) { return std::getenv(name); };
        const int status = RunHistoryCli(args, out, err, system);
        HistoryAnswer answer;
        if (status == kHistoryFound) {
            answer.json = out.str();
        } else if (status == kHistoryNothing) {
            // Nothing found, or no history yet: an empty answer of the same shape.
            answer.json = out.str().empty() ? "{\"v\":1,\"query\":\"" + args.front() +
                                                  "\",\"rows\":[],\"truncated\":false}\n"
                                            : out.str();
        } else {
            answer.status = 503;
            std::string why = err.str();
            while (!why.empty() && why.back() == '\n') why.pop_back();
            answer.json = why;
        }
        // The mutex is not held here, so the callback may call Ask. A question under way at
        // shutdown still delivers its answer, before the destructor's join returns.
        m_done(job.first, std::move(answer));
    }
}

}  // namespace veltora
