#pragma once
// A file named by a command line option (a password, a CA certificate, and any such file
// an outlet adds) is opened without ever waiting: a FIFO with no writer, a device or a
// folder given by mistake must not hang the start. Only a regular file is read. Plain
// C++, no Qt.

#include <cstddef>
#include <string>

namespace veltora {

struct OptionFile {
    std::string text;   // the file's first bytes (at most the limit asked for)
    std::string error;  // empty on success; else one line saying which file and why
};

// Reads at most `maxBytes` of the regular file `path`. Fails, with a message naming `path`,
// when it cannot be opened (the system's reason), or is not a regular file (it says what it
// is: a folder, a FIFO, a device, ...). Never blocks.
OptionFile ReadOptionFile(const std::string& path, std::size_t maxBytes);

// Whether `path` is a regular file this process can open for reading, for a file another
// library reads later (a CA certificate). Empty when it is; else the message, as above.
std::string CheckOptionFile(const std::string& path);

}  // namespace veltora
