/*
 * Checks the scenario reader and the sources that feed it. Most tests turn a script into a trace,
 * a text with one line per item and its line number, ending in the total wait or an error, so that
 * whole reads compare as strings. Reading one script in blocks of different sizes must give one
 * and the same trace. The rest look for the first log on line, or open directories, pipes and
 * standard input as sources.
 */
#include "capture/scenario_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/scenario_text.h"
#include "fuzz/scenario_check.h"

namespace veltora::scenario {
namespace {

namespace fs = std::filesystem;
using Kind = ScenarioReader::Kind;

// Everything a reader hands over, one line per item (the differential check's trace).
std::string Trace(const ScenarioSource& source, std::size_t block) {
    return fuzz::ReaderTrace(source, block);
}

// The name t.scn given here is what the expected error messages begin with.
std::string Trace(std::string_view script, std::size_t block = ScenarioReader::kBlockBytes) {
    return Trace(ScenarioSource::Memory(script, "t.scn"), block);
}

// The last line of a trace: the error, or "end" and the waits in all.
std::string Outcome(std::string_view script) {
    // The trace itself ends in a newline, so the search starts one character before it. A trace of
    // a single line has no earlier newline and is returned whole.
    const std::string trace = Trace(script);
    const std::size_t from = trace.rfind('\n', trace.size() - 2);
    return trace.substr(from == std::string::npos ? 0 : from + 1);
}

// The outcome is the last trace line without its newline, which the test adds before comparing.
struct WaitCase {
    const char* script;
    const char* outcome;
};

class Waits : public ::testing::TestWithParam<WaitCase> {};

// "error " alone stands for the message on bad SECONDS.
constexpr const char* kBadWait =
    "t.scn: line 1: wait needs non-negative seconds with at most three decimals";

TEST_P(Waits, AtMostAYearEachAndInAll) {
    std::string outcome = GetParam().outcome;
    if (outcome == "error ") outcome += kBadWait;
    EXPECT_EQ(Outcome(GetParam().script), outcome + "\n") << GetParam().script;
}

// The year is 365 days, and reaching it exactly is allowed: 0.001 s and 31535999.999 s make
// 31536000000 ms. Twelve whole digits still get the message about a year, while thirteen count as
// malformed. Blank and comment lines count towards the line number, and a wait with nothing but a
// blank after it is reported as an unknown command.
INSTANTIATE_TEST_SUITE_P(
    Cases, Waits,
    ::testing::Values(
        WaitCase{"wait 31536000\n", "end 31536000000"},
        WaitCase{"wait 0.001\nwait 31535999.999\n", "end 31536000000"},
        WaitCase{"wait 31536000.001\n",
                 "error t.scn: line 1: wait is longer than a year (31536000 s)"},
        WaitCase{"wait 9999999999\n",
                 "error t.scn: line 1: wait is longer than a year (31536000 s)"},
        WaitCase{"wait 999999999999.999\n",
                 "error t.scn: line 1: wait is longer than a year (31536000 s)"},
        // The sum passes the year at the third wait, past blank lines and a comment.
        WaitCase{"wait 20000000\n\nwait 11536000\n# then\nwait 0.001\nwait 1\n",
                 "error t.scn: line 5: the waits add up to more than a year (31536000 s)"},
        WaitCase{"wait 9999999999999\n", "error "}, WaitCase{"wait -1\n", "error "},
        WaitCase{"wait -0\n", "error "}, WaitCase{"wait +1\n", "error "},
        WaitCase{"wait 1e3\n", "error "}, WaitCase{"wait 0x10\n", "error "},
        WaitCase{"wait .5\n", "error "}, WaitCase{"wait 1.\n", "error "},
        WaitCase{"wait 1.2345\n", "error "}, WaitCase{"wait  5\n", "error "},
        WaitCase{"wait 1,5\n", "error "}, WaitCase{"wait 5s\n", "error "},
        WaitCase{"wait \n", "error t.scn: line 1: unknown command: wait"},
        WaitCase{"buffer\nrows\n\nwait x\n",
                 "error t.scn: line 4: wait needs non-negative seconds with at most three "
                 "decimals"}),
    [](const auto& row) { return "case" + std::to_string(row.index); });

// A script with lines longer than the small blocks, escapes and CRs at every cut, and the
// lines a block may end inside of.
std::string LongLines() {
    std::string s = "rx RX: 1,2,3,4\\n\\r\r\nbuffer\n";
    std::string text;
    // Each round adds 8 characters, or 10 when i is a multiple of 3, which makes 6068 in all. That
    // is longer than a block of 4096, and with small blocks the cuts fall inside the escapes too.
    // The hex digit alternates between lower and upper case.
    for (int i = 0; i < 700; ++i) {
        text += "ab\\x4";
        text += static_cast<char>(i % 2 ? 'f' : 'C');
        text += i % 3 ? "\\\\" : "\\n\\r";
    }
    s += "rx " + text + "\r\n";
    // From here on come lines whose kind is settled early but whose end is thousands of bytes
    // away: a command with trailing blanks, a comment, and a line of blanks alone.
    s += "buffer" + std::string(3000, ' ') + "\t\r\n";
    s += "# " + std::string(3000, 'c') + "\n";
    s += std::string(2500, ' ') + "\n";
    s += "rx \n";
    s += "wait 1.5\nrx " + text + "\nlog on\nrows\nrx tail";
    return s;
}

TEST(ScenarioReader, ReadsTheSameInBlocksOfAnySize) {
    const std::string script = LongLines();
    const std::string whole = Trace(script);
    // What the lines hold, read whole.
    std::vector<std::string> rx;
    // Works out the rx bytes without the reader, as a second opinion on the trace. For the last
    // line find returns npos, which min turns into the script's size; begin then lies past the end
    // and the loop stops.
    for (std::size_t begin = 0; begin < script.size();) {
        const std::size_t lf = std::min(script.find('\n', begin), script.size());
        const std::string_view line = std::string_view(script).substr(begin, lf - begin);
        if (line.starts_with("rx ")) rx.push_back(*Unescape(line.substr(3)));
        begin = lf + 1;
    }
    ASSERT_EQ(rx.size(), 5U);
    for (const std::string& bytes : rx) {
        EXPECT_NE(whole.find("rx " + Escape(bytes) + "@"), std::string::npos) << bytes.size();
    }
    EXPECT_NE(whole.find("\n1@4\n"), std::string::npos) << "buffer with 3000 blanks after it";
    // A long comment is kept only up to kKeptLineBytes, and its "# " takes two of them.
    EXPECT_NE(whole.find("comment # " + std::string(kKeptLineBytes - 2, 'c') + "@5\n"),
              std::string::npos);
    EXPECT_NE(whole.find("rx @7\nwait 1500@8\n"), std::string::npos) << "the long blank line";
    EXPECT_TRUE(whole.ends_with("\nrx tail@12\nend 1500\n")) << "the last line, without a LF";
    // The smallest blocks are far shorter than most rx lines here, so one item is put together
    // from hundreds of blocks. With EXPECT_TRUE a failure prints the block size and not two traces
    // of many kilobytes.
    for (std::size_t block : {16UL, 17UL, 31UL, 100UL, 1000UL, 4096UL}) {
        EXPECT_TRUE(Trace(script, block) == whole) << block;
    }
}

TEST(ScenarioReader, ErrorsNameTheLineWhateverTheBlock) {
    const std::string longText(5000, 'a');
    // An unknown command is quoted up to kKeptLineBytes and marked with dots when it was longer.
    // Blanks before the dots are dropped, so buffer, 3000 blanks and an x are quoted as
    // "buffer...". An escape cut off by the end of the script is as bad as an unknown one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rx ok\nrx " + longText + "\\q" + longText + "\n",
         "error t.scn: line 2: bad escape in rx text\n"},
        {"rx " + longText + "\\x4", "error t.scn: line 1: bad escape in rx text\n"},
        {"buffer\n" + longText + "\n",
         "error t.scn: line 2: unknown command: " + std::string(kKeptLineBytes, 'a') + "...\n"},
        {"buffer " + std::string(3000, ' ') + "x\n",
         "error t.scn: line 1: unknown command: buffer...\n"},
        {"rx\n", "error t.scn: line 1: unknown command: rx\n"},
        {"log on\nrows 2\n", "error t.scn: line 2: unknown command: rows 2\n"},
    };
    for (const auto& [script, outcome] : cases) {
        for (std::size_t block : {16UL, 23UL, 4096UL, ScenarioReader::kBlockBytes}) {
            const std::string trace = Trace(ScenarioSource::Memory(script, "t.scn"), block);
            // rfind returns npos for a trace without an error, and substr would throw on that. min
            // makes it the trace's size, which gives an empty text and an ordinary failure.
            const std::string error = trace.substr(std::min(trace.rfind("error "), trace.size()));
            EXPECT_TRUE(error == outcome) << block << ": " << error.substr(0, 120);
        }
    }
}

TEST(ScenarioReader, FindsTheFirstLogOnLine) {
    // "log on" begins three bytes before the end of the first pass's first block.
    const std::string longLine = "rx " + std::string(ScenarioReader::kBlockBytes - 7, 'x') + "\n";
    // Line numbers start at 1, and 0 means there is no such line. The words must open the line,
    // with one blank between them and nothing but blanks or a CR after them. In the last row
    // kBlockBytes - 3 empty lines put "log on  x" on line kBlockBytes - 2, so the match is one
    // line further.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"rx a\nbuffer\nlog on\nlog on\n", 3},
        {"log on \t\r\n", 1},
        {"buffer\nlog on", 2},
        {"# log on\nrx log on\n log on\nlog onx\nlog  on\nlog o\nlog\n", 0},
        {"", 0},
        // Across the first pass's blocks.
        {longLine + "log on\n", 2},
        {std::string(ScenarioReader::kBlockBytes - 3, '\n') + "log on  x\nlog on\n",
         ScenarioReader::kBlockBytes - 1},
    };
    for (const auto& [script, line] : cases) {
        std::string error;
        EXPECT_EQ(FirstLogOnLine(ScenarioSource::Memory(script), error), line)
            << script.substr(0, 40);
    }
}

class Sources : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side out of each other's directory.
        dir = fs::temp_directory_path() / ("veltora-sources-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(Sources, RefusesADirectoryAndAMissingFile) {
    std::string error;
    EXPECT_FALSE(ScenarioSource::Open(dir.string(), true, error));
    EXPECT_EQ(error, dir.string() + " is a directory, not a scenario");
    EXPECT_FALSE(ScenarioSource::Open((dir / "none").string(), false, error));
    EXPECT_EQ(error, "cannot read " + (dir / "none").string() + ": No such file or directory");
}

TEST_F(Sources, APipeIsCopiedWhenItMustBeReadAgain) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string script = "rx " + std::string(3 << 20, 'p') + "\nbuffer\nwait 2\n";
    // Opening a FIFO for writing waits for a reader, so the writer needs a thread of its own. The
    // 3 MiB are more than a pipe holds by default, so they go through only while Open is reading.
    std::thread writer([&] { std::ofstream(fifo) << script; });
    std::string error;
    std::optional<ScenarioSource> source = ScenarioSource::Open(fifo.string(), true, error);
    // Join before the ASSERT: leaving the test with a joinable thread would terminate the whole
    // program.
    writer.join();
    ASSERT_TRUE(source) << error;
    EXPECT_TRUE(source->Rereadable());
    const std::string first = Trace(*source, 4096);
    EXPECT_EQ(first, Trace(*source, ScenarioReader::kBlockBytes)) << "read again from the start";
    // The tail is exactly 24 characters: 3 for the end of the buffer line, 12 for the wait and 9
    // for the total.
    EXPECT_EQ(first.substr(first.size() - 24), "@2\nwait 2000@3\nend 2000\n");
    EXPECT_EQ(first, Trace(script));
}

TEST_F(Sources, AFileIsReadFromWhereStandardInputStands) {
    // A shell's `{ read line; veltora-replay; } <file` leaves standard input part way in.
    const fs::path file = dir / "s.scn";
    std::ofstream(file) << "skipped\nwait 3\n";
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // "skipped" and its newline are 8 bytes, so the descriptor now stands at the wait line.
    ASSERT_EQ(::lseek(fd, 8, SEEK_SET), 8);
    const int saved = ::dup(STDIN_FILENO);
    // A duplicated descriptor shares the file offset, so standard input stands at byte 8 as well.
    ASSERT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO);
    std::string error;
    std::string trace;
    // An if and not an ASSERT, so that standard input is put back even when Open fails; the empty
    // trace then fails the check below.
    if (const std::optional<ScenarioSource> source = ScenarioSource::Open("-", true, error)) {
        trace = Trace(*source, 64);
    }
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(fd);
    EXPECT_EQ(trace, "wait 3000@1\nend 3000\n") << error;
}

}  // namespace
}  // namespace veltora::scenario
