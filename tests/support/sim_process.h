#pragma once
// Starting the simulated reader from a Qt test. The including target defines
// VELTORA_SIM_PATH, the built veltora-sim.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

namespace veltora::testing {

// Starts veltora-sim with `arguments`, its errors going to the test's, and waits for the
// first line it prints (the reader's path). Returns that line without its end; an empty
// string when it did not start or printed nothing within 5 s.
inline QString StartSimulator(QProcess& sim, const QStringList& arguments) {
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QStringLiteral(VELTORA_SIM_PATH), arguments);
    if (!sim.waitForStarted(5000)) return {};
    if (!QTest::qWaitFor([&sim] { return sim.canReadLine(); }, 5000)) return {};
    return QString::fromLocal8Bit(sim.readLine()).trimmed();
}

}  // namespace veltora::testing
