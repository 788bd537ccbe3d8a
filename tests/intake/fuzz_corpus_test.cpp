// The fuzzer's seed corpus through the same differential check as the fuzzer: the intake
// against its plain model, after every tick. Runs under any compiler, so drift between the
// two shows here and not only under clang.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/differential.h"

namespace veltora::fuzz {
namespace {

namespace fs = std::filesystem;

class SeedCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(SeedCorpus, IntakeAgreesWithTheModel) {
    std::ifstream in(fs::path(VELTORA_FUZZ_CORPUS_DIR) / GetParam(), std::ios::binary);
    ASSERT_TRUE(in) << GetParam();
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(bytes.empty());
    const auto difference =
        CheckProgram(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_FALSE(difference.has_value()) << *difference;
}

std::vector<std::string> Seeds() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(VELTORA_FUZZ_CORPUS_DIR)) {
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

INSTANTIATE_TEST_SUITE_P(Files, SeedCorpus, ::testing::ValuesIn(Seeds()),
                         [](const auto& row) { return row.param; });

}  // namespace
}  // namespace veltora::fuzz
