#pragma once
// The file helpers of tests/test_support.h for paths held as QString.

#include <QString>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace veltora::testing {

inline std::string Slurp(const QString& path) {
    return Slurp(path.toStdString());
}

inline std::vector<std::string> LogPayloads(const QString& log) {
    return LogPayloads(log.toStdString());
}

}  // namespace veltora::testing
