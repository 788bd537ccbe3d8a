#pragma once
// The page's history questions, answered on a thread of their own: a query over a week of
// visits may take longer than a tick, and the main thread must never wait for it. Each
// question is veltora-history's own (the same verbs, bounds and JSON), so the page shows
// exactly what that program lists for the same file. Plain C++.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltora {

struct HistoryAnswer {
    int status = 200;  // 200, or 404/400/503 with `json` an error
    std::string json;
};

class HistoryWorker {
public:
    static constexpr std::size_t kMostWaiting = 16;

    // `done` is called on the worker's thread with each answer and the id it was asked
    // with; it must hand the answer to the main thread (a queued call).
    using Done = std::function<void(std::uint64_t id, HistoryAnswer answer)>;
    HistoryWorker(std::string historyPath, Done done);
    ~HistoryWorker();  // waits for the question under way, drops the rest

    // Asks veltora-history `args` (a verb and its options, without --history and --format).
    // False when kMostWaiting questions wait already: the caller answers 503.
    bool Ask(std::uint64_t id, std::vector<std::string> args);

private:
    void Run();

    std::string m_path;
    Done m_done;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<std::uint64_t, std::vector<std::string>>> m_waiting;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace veltora
