/*
 * Builds the port box's entries from the serial devices Qt reports. SystemPorts hands the devices
 * to PortEntries, which matches each with the symbolic links that resolve to it; Label makes one
 * display line of an entry. Nothing is kept between calls, so each list reads the folder afresh.
 */
#include "window/port_list.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QStringList>
#include <algorithm>

namespace veltora {

QString PortEntry::Label() const {
    QStringList about;
    for (const QString& part : {description, manufacturer, serialNumber}) {
        if (!part.isEmpty()) about << part;
    }
    QString details = about.join(QStringLiteral(", "));
    // Only a link differs from its device: "/dev/serial/by-id/x  (/dev/ttyUSB0; CP2102)", where a
    // device's own entry has no need to name it twice.
    if (path != device)
        details = details.isEmpty() ? device : device + QStringLiteral("; ") + details;
    // Both go in with one call: chained ones would also replace a "%2" inside the path.
    return details.isEmpty() ? path : QStringLiteral("%1  (%2)").arg(path, details);
}

QList<PortEntry> PortEntries(const QList<SerialDevice>& devices, const QString& byIdFolder) {
    QList<PortEntry> links;
    QList<PortEntry> own;
    const auto entry = [](const QString& path, const SerialDevice& device) {
        return PortEntry{path, device.location, device.description, device.manufacturer,
                         device.serialNumber};
    };
    const QDir folder(byIdFolder);
    // QDir::System lets in links to device nodes, which QDir::Files alone leaves out.
    const QFileInfoList names =
        folder.exists()
            ? folder.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)
            : QFileInfoList();
    for (const SerialDevice& device : devices) {
        own << entry(device.location, device);
        const QString target = QFileInfo(device.location).canonicalFilePath();
        // A dangling link's canonical path is empty too, and would match a device that is gone.
        if (target.isEmpty()) continue;
        for (const QFileInfo& name : names) {
            if (name.isSymLink() && name.canonicalFilePath() == target) {
                links << entry(name.absoluteFilePath(), device);
            }
        }
    }
    const auto byPath = [](const PortEntry& a, const PortEntry& b) { return a.path < b.path; };
    std::sort(links.begin(), links.end(), byPath);
    std::sort(own.begin(), own.end(), byPath);
    return links + own;
}

QList<PortEntry> SystemPorts() {
    QList<SerialDevice> devices;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& port : ports) {
        devices << SerialDevice{port.systemLocation(), port.description(), port.manufacturer(),
                                port.serialNumber()};
    }
    return PortEntries(devices, QStringLiteral("/dev/serial/by-id"));
}

}  // namespace veltora
