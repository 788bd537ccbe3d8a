// veltora-headless: the monitor without a window, on the serial link. It links no desktop
// library, so it runs where none is installed (and veltora --headless runs it).

#include <QCoreApplication>
#include <csignal>
#include <cstdio>

#include "app/command_line.h"
#include "app/headless_face.h"
#include "app/large_blocks.h"
#include "app/site_console.h"

int main(int argc, char* argv[]) {
    veltora::MapLargeBlocksApart();
    std::signal(SIGPIPE, SIG_IGN);  // a reader of any pipe or socket we write may go away
    QCoreApplication::setApplicationName(QString::fromLatin1(veltora::kHeadlessProgram));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELTORA_VERSION));

    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const veltora::ParsedCommandLine parsed =
        veltora::ParseCommandLine(arguments, veltora::Face::Headless);
    if (parsed.exit) {
        std::fputs(parsed.exit->out.toLocal8Bit().constData(), stdout);
        std::fputs(parsed.exit->err.toLocal8Bit().constData(), stderr);
        return parsed.exit->status;
    }
    if (parsed.line.site) return veltora::RunSiteHeadless(parsed.line, argc, argv);
    return veltora::RunHeadless(parsed.line, argc, argv);
}
