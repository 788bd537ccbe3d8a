#pragma once
// The program's command line: veltora [--help] [--version] [PORT]

#include <QString>
#include <QStringList>

namespace veltora {

// Whether `arguments` (the program name first) hold one of the options answered on
// standard output without a window: -h, --help, -v, --version, before any "--". The
// program answers these before it starts the GUI, so they work where there is no display
// (--help-all, which lists the GUI's own options, and a bad command line need one). Needs
// no application object.
bool AsksForHelpOrVersion(const QStringList& arguments);

// Reads `arguments` (the program name first); needs a QCoreApplication (a QApplication is
// not required). --help and --version print to standard output and end the program with
// status 0; an unknown option or more than one PORT prints the reason and the usage to
// standard error and ends it with status 1. Otherwise returns the PORT given, or an empty
// string when there is none.
QString PortFromCommandLine(const QStringList& arguments);

}  // namespace veltora
