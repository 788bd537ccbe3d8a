/*
 * Carries stop signals from the handler, where little is allowed, to the event loop through a
 * pipe. Install opens the pipe, starts the notifier and only then sets the handlers; Drain turns
 * the bytes read into arrived signals.
 */
#include "app/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltora {
namespace {

// Global because a handler is given no object; -1 means not set up.
int g_pipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Calls only write, which is async-signal-safe, and restores errno for the code it interrupted.
extern "C" void OnSignal(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent) {}

StopSignals::~StopSignals() {
    if (g_pipe[0] < 0) return;
    // Default actions again before the pipe goes, so a late signal cannot write to a
    // closed (or reused) descriptor.
    for (const int signal : kSignals) ::signal(signal, SIG_DFL);
    // The notifier must stop watching the descriptor before it is closed.
    m_notifier.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

QString StopSignals::Install() {
    if (g_pipe[0] >= 0) return QStringLiteral("signal handling is already set up");
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        g_pipe[0] = g_pipe[1] = -1;
        return QStringLiteral("cannot set up signal handling: %1")
            .arg(QString::fromLocal8Bit(std::strerror(error)));
    }
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &StopSignals::Drain);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals) ::sigaction(signal, &action, nullptr);
    return QString();
}

void StopSignals::Drain() {
    unsigned char bytes[16];
    ssize_t n = 0;
    // The read end does not block, so an emptied pipe ends the loop with -1.
    while ((n = ::read(g_pipe[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) emit arrived(bytes[i]);
    }
}

}  // namespace veltora
