#pragma once
// The program's command line: veltora [--help] [--version] [PORT]

#include <QString>
#include <QStringList>

namespace veltora {

// Reads `arguments` (the program name first). --help and --version print to standard
// output and end the program with status 0; an unknown option or more than one PORT prints
// the reason and the usage to standard error and ends it with status 1. Otherwise returns
// the PORT given, or an empty string when there is none.
QString PortFromCommandLine(const QStringList& arguments);

}  // namespace veltora
