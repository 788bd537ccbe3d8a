#pragma once
// The serial devices offered in the port box's completion list.

#include <QList>
#include <QString>
#include <functional>

namespace veltora {

// One device, as the system describes it.
struct SerialDevice {
    QString location;     // /dev/ttyUSB0
    QString description;  // empty when the system gives none
    QString manufacturer;
    QString serialNumber;
};

// One entry of the completion list.
struct PortEntry {
    QString path;    // what goes into the port box
    QString device;  // the device it is, or points at
    QString description;
    QString manufacturer;
    QString serialNumber;

    // "path  (device; description, maker, serial number)" with the empty parts left out.
    QString Label() const;
};

// Returns the entries to offer; called whenever the port box is entered.
using PortLister = std::function<QList<PortEntry>()>;

// The entries for `devices`: first every link in `byIdFolder` that points at one of them
// (such a name stays the same when the reader is plugged in again), sorted by name, then
// the devices themselves, sorted by location. A missing folder gives no links.
QList<PortEntry> PortEntries(const QList<SerialDevice>& devices, const QString& byIdFolder);

// The system's serial devices (QSerialPortInfo) with their /dev/serial/by-id links.
QList<PortEntry> SystemPorts();

}  // namespace veltora
