/*
 * Chains signal to signal, so the inner link's notices leave as this object's.
 */
#include "qt_port_link.h"

namespace veltora {

QtPortLink::QtPortLink(QObject* parent) : PortLink(parent) {
    connect(&m_link, &QtSerialLink::linkLost, this, &PortLink::linkLost);
    connect(&m_link, &QtSerialLink::linkRestored, this, &PortLink::linkRestored);
}

}  // namespace veltora
