#pragma once
// The history's writer: one thread that owns the SQLite connection, fed by the session
// through a bounded hand-over, writing what it was handed in one transaction each time it
// wakes (once a second while the session runs). Opening the file, closing the visits this
// reader left open, retention and the size cap all happen on that thread. Plain C++.
//
// A refused file (newer, foreign, corrupt) switches the history off for good, untouched.
// A file that cannot be written now (disk full, read-only place, locked) is reported once
// and tried again at each wake; meanwhile what was handed over waits, up to the bounds
// below, and what goes beyond them is dropped and counted.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "visits/visit_tracker.h"

namespace veltora {

inline constexpr std::int64_t kDefaultKeepMinutesDays = 14;
inline constexpr std::int64_t kDefaultKeepVisitsDays = 400;
inline constexpr std::uint64_t kDefaultHistoryMaxBytes = 1ULL << 30;
inline constexpr std::int64_t kDayMs = 86'400'000;

// The reader id of the settings' own reader name, in HistoryReport and HistoryNamedVisit;
// HistoryWriter::NameId gives the others.
inline constexpr std::uint32_t kOwnReader = 0;

// One accepted report, as the history keeps it; `count` reports of that strength at once
// (the site face hears a second's reports of a tag together). `reader`: the id of a reader
// name of their own from HistoryWriter::NameId (the site face's wheres); kOwnReader: the
// settings' reader. 32 bytes: a million tags hand over a million of them in a second.
struct HistoryReport {
    std::int64_t tag = 0;
    std::int64_t wallMs = 0;
    double strength = 0.0;
    std::int32_t count = 1;
    std::uint32_t reader = kOwnReader;
};

// A visit under a reader name of its own (the site face writes one per where). `reader`:
// the name's id from HistoryWriter::NameId, so that the hand-over of many visits neither
// copies nor hashes a name each.
struct HistoryNamedVisit {
    std::uint32_t reader = 0;
    Visit visit;
};

// The link went out (with why), or came back.
struct HistoryOutage {
    bool began = true;
    std::int64_t wallMs = 0;
    std::string reason;
};

// What the session hands over once a second: the reports since the last hand-over, the
// visits that changed (as they stand), the outages' comings and goings, and the session's
// now (wall ms), from which retention counts.
struct HistoryBatch {
    std::int64_t wallMs = 0;
    std::vector<HistoryReport> reports;
    std::vector<Visit> visits;
    std::vector<HistoryNamedVisit> namedVisits;
    std::vector<HistoryOutage> outages;
};

struct HistorySettings {
    std::string path;
    std::string reader;  // this monitor's reader name; empty: none (only named rows are written)
    // Every reader name that starts with this is this writer's own too (the site face's
    // "site:<where>"): the visits they left open are closed as the own reader's are, at the
    // first write. Empty: none.
    std::string ownedPrefix;
    std::int64_t keepMinutesMs = kDefaultKeepMinutesDays * kDayMs;
    std::int64_t keepVisitsMs = kDefaultKeepVisitsDays * kDayMs;
    std::uint64_t maxBytes = kDefaultHistoryMaxBytes;  // pages in use times the page size
    // Bounds on what waits to be written: reports (their per-minute figures), visits and
    // outages. Beyond them new ones are dropped and counted.
    std::size_t maxWaitingReports = 1'000'000;
    std::size_t maxWaitingVisits = 1'000'000;
    // Rows deleted a wake by retention or the size cap, per table.
    int pruneRows = 500;
    // How long a transaction waits for another monitor's on the same file.
    int busyTimeoutMs = 5000;
};

struct HistoryStatus {
    enum class State : std::uint8_t {
        Starting,  // the file is not open yet
        On,        // the last write succeeded
        Failing,   // the last open or write failed and will be tried again (message says why)
        Off,       // refused, or stopped with a failure: nothing more is written (message says why)
        Finished,  // stopped after writing everything handed over
    };
    State state = State::Starting;
    std::string message;               // why Failing or Off; empty otherwise
    std::uint64_t droppedReports = 0;  // reports that will never be written
    std::uint64_t droppedVisits = 0;   // visit changes likewise
    std::uint64_t transactions = 0;    // written successfully
};

struct HistoryPending;

class HistoryWriter {
public:
    // Starts the thread, which opens the file (making it if need be) at its first wake.
    explicit HistoryWriter(HistorySettings settings);
    // Writes what is waiting, then closes (as Finish).
    ~HistoryWriter();
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    // Hands `batch` over and wakes the thread. Never blocks on the file. What exceeds the
    // bounds is dropped and counted; after Off nothing is kept. Returns false when some of
    // it was dropped.
    bool Push(HistoryBatch batch);

    // Hands over reports alone, to be written with the next hand-over's (a monitor flooded
    // with reports hands them in chunks, so that no vector of a second's million doubles).
    // Does not wake the thread. Returns false when some of them were dropped (the bound).
    bool PushReports(std::vector<HistoryReport> reports);

    // For generators on simulated time: waits until the thread has taken everything handed
    // over before, then hands `batch` over, so that nothing is dropped for lack of room.
    void PushWaiting(HistoryBatch batch);

    // Waits until everything handed over before the call has been tried once (written, or
    // failed). Returns the status then.
    HistoryStatus Flush();

    // Writes what is waiting (one try), closes the file and ends the thread. Later calls
    // do nothing; Push after it drops.
    void Finish();

    // The id of the reader name `name` for HistoryNamedVisit and HistoryReport: the same
    // for the same name for the writer's life, never kOwnReader. Never fails.
    std::uint32_t NameId(const std::string& name);

    HistoryStatus Status() const;
    const HistorySettings& Settings() const noexcept { return m_settings; }

private:
    void Run();

    HistorySettings m_settings;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::unique_ptr<HistoryPending> m_waiting;  // guarded by m_mutex
    std::vector<std::string> m_names;           // by NameId's id - 1; guarded by m_mutex
    HistoryStatus m_status;                     // guarded by m_mutex
    std::uint64_t m_handed = 0;                 // hand-overs so far; guarded
    std::uint64_t m_tried = 0;                  // hand-overs the thread has tried; guarded
    std::uint64_t m_taken = 0;                  // hand-overs the thread has taken; guarded
    bool m_finishing = false;                   // guarded
    std::thread m_thread;
};

}  // namespace veltora
