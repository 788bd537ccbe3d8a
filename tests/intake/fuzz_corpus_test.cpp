// The fuzzers' seed corpora through the same differential checks as the fuzzers: the intake
// against its plain model, after every tick, and the scenario reader (huge, negative and
// garbage waits, lines longer than a block) against whole lines. Runs under any compiler,
// so drift shows here and not only under clang.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/differential.h"
#include "fuzz/scenario_check.h"

namespace veltora::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<char> ReadSeed(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> Seeds(const char* folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class SeedCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(SeedCorpus, IntakeAgreesWithTheModel) {
    const std::vector<char> bytes = ReadSeed(fs::path(VELTORA_FUZZ_CORPUS_DIR) / GetParam());
    ASSERT_FALSE(bytes.empty()) << GetParam();
    const auto difference =
        CheckProgram(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_FALSE(difference.has_value()) << *difference;
}

INSTANTIATE_TEST_SUITE_P(Files, SeedCorpus, ::testing::ValuesIn(Seeds(VELTORA_FUZZ_CORPUS_DIR)),
                         [](const auto& row) { return row.param; });

class ScenarioSeedCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(ScenarioSeedCorpus, ReaderAgreesWithWholeLines) {
    const std::vector<char> bytes = ReadSeed(fs::path(VELTORA_SCENARIO_CORPUS_DIR) / GetParam());
    ASSERT_FALSE(bytes.empty()) << GetParam();
    const auto difference =
        CheckScenario(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_FALSE(difference.has_value()) << *difference;
}

INSTANTIATE_TEST_SUITE_P(Files, ScenarioSeedCorpus,
                         ::testing::ValuesIn(Seeds(VELTORA_SCENARIO_CORPUS_DIR)),
                         [](const auto& row) { return row.param; });

}  // namespace
}  // namespace veltora::fuzz
