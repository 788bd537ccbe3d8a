/*
 * Checks how tag names are parsed from text, where their file is looked for, and how a changed
 * file is picked up. The parsing cases are a table of input, expected names and expected problems,
 * run through one parameterized test. The path cases use a made-up environment, so the real one
 * has no effect. The file cases work in a temporary folder and follow one cycle: change the file,
 * call Check, then look at the names and take the problems. Check's result tells whether the names
 * were replaced, while problems pile up separately until taken.
 */
#include "names/tag_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veltora {
namespace {

namespace fs = std::filesystem;

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct ParseCase {
    const char* name;
    std::string text;
    std::map<std::int64_t, std::string> names;
    std::vector<std::string> problems;
};

class ParseTagNamesTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTagNamesTest, ReadsTheNamesAndReportsBadLines) {
    const ParseCase& c = GetParam();
    const TagNameList list = ParseTagNames(c.text);
    // Copied into an ordered map so the comparison does not depend on the order in which the list
    // holds its names.
    const std::map<std::int64_t, std::string> got(list.names.begin(), list.names.end());
    EXPECT_EQ(got, c.names);
    EXPECT_EQ(list.problems, c.problems);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseTagNamesTest,
    ::testing::Values(
        ParseCase{"Plain",
                  "12,front door\n7,Anna's keys\n",
                  {{12, "front door"}, {7, "Anna's keys"}},
                  {}},
        ParseCase{"CommentsBlanksAndSpaces",
                  "# who is who\n\n   \n  12 ,  front door  \n\t# indented comment\n",
                  {{12, "front door"}},
                  {}},
        ParseCase{"CrLfBomAndNoLastNewline",
                  "\xEF\xBB\xBF"
                  "1,a\r\n2,b",
                  {{1, "a"}, {2, "b"}},
                  {}},
        ParseCase{"CommasStayInTheName", "3,Smith, John\n", {{3, "Smith, John"}}, {}},
        ParseCase{"NumbersAsTheReaderWritesThem",
                  "+5,five\n-1,minus one\n1.2E1,twelve\n",
                  {{5, "five"}, {-1, "minus one"}, {12, "twelve"}},
                  {}},
        ParseCase{"BadLinesAreNumberedAndTheRestUsed",
                  "1,one\nno comma here\n0x10,hex\n2.5,half\n,no tag\n4,\n5,\"quoted\"\n",
                  {{1, "one"}, {5, "\"quoted\""}},
                  {"line 2: no comma between tag and name",
                   "line 3: the tag \"0x10\" is not a whole number",
                   "line 4: the tag \"2.5\" is not a whole number",
                   "line 5: the tag \"\" is not a whole number", "line 6: no name"}},
        ParseCase{"TagNamedTwiceKeepsTheFirst",
                  "9,first\n9,second\n",
                  {{9, "first"}},
                  {"line 2: tag 9 was named before"}},
        ParseCase{"ControlCharactersAndLongNames",
                  "1,bell\a\n2," + std::string(65, 'x') + "\n3," + std::string(64, 'y') + "\n",
                  {{3, std::string(64, 'y')}},
                  {"line 1: the name holds a control character",
                   "line 2: the name is longer than 64 bytes"}},
        ParseCase{"Utf8KeptOtherBytesRefused",
                  "1,J\xc3\xb6rg\n2,caf\xe9\n3,\xe2\x82\n4,\xed\xa0\x80\n5,\xf0\x9f\x94\x91 key\n",
                  {{1, "J\xc3\xb6rg"}, {5, "\xf0\x9f\x94\x91 key"}},
                  {"line 2: the name is not UTF-8", "line 3: the name is not UTF-8",
                   "line 4: the name is not UTF-8"}},
        ParseCase{"TagTooLarge",
                  "99999999999999999999,big\n",
                  {},
                  {"line 1: the tag \"99999999999999999999\" is not a whole number"}}),
    [](const ::testing::TestParamInfo<ParseCase>& param) { return std::string(param.param.name); });

// The lambda shares ownership of the map, so the returned pointers stay valid for as long as a
// copy of it lives. An unset variable gives null, which keeps it distinct from one set to an empty
// string.
NamesPlaceSystem Env(std::map<std::string, std::string> env) {
    auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(env));
    return NamesPlaceSystem{[shared](const char* name) -> const char* {
        const auto it = shared->find(name);
        return it == shared->end() ? nullptr : it->second.c_str();
    }};
}

// The first usable source wins. STATE_DIRECTORY selects /etc even though HOME is set, a relative
// or empty XDG_CONFIG_HOME is passed over for HOME, and with nothing set the path is empty.
TEST(DefaultNamesPath, ServiceThenConfigHomeThenHome) {
    EXPECT_EQ(DefaultNamesPath(Env({{"STATE_DIRECTORY", "/var/lib/veltora"}, {"HOME", "/h"}})),
              "/etc/veltora/tags.csv");
    EXPECT_EQ(DefaultNamesPath(Env({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}})),
              "/c/veltora/tags.csv");
    EXPECT_EQ(DefaultNamesPath(Env({{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}})),
              "/h/.config/veltora/tags.csv");
    EXPECT_EQ(DefaultNamesPath(Env({{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}})),
              "/h/.config/veltora/tags.csv");
    EXPECT_EQ(DefaultNamesPath(Env({})), "");
}

class TagNamesFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "veltora-names-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so the string must be writable and holds the real
        // folder name only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        m_path = (m_folder / "tags.csv").string();
    }
    void TearDown() override { fs::remove_all(m_folder); }

    // Writes through a new file renamed into place, as editors do, so the inode changes.
    void Write(const std::string& text) {
        const std::string next = m_path + ".new";
        // The stream is a temporary that ends with this statement, so the text is flushed and the
        // file closed before the rename.
        std::ofstream(next, std::ios::binary) << text;
        fs::rename(next, m_path);
    }

    fs::path m_folder;
    std::string m_path;
};

TEST_F(TagNamesFileTest, ReloadsOnlyWhenTheFileChanges) {
    Write("12,door\n");
    // The flag marks a file that was asked for by name: with true a missing file is a problem,
    // with false it is passed over silently.
    TagNames names(m_path, true);
    EXPECT_TRUE(names.Check());
    EXPECT_EQ(names.Find(12), "door");
    // An unknown tag gives an empty name, which no parsed line can produce. The reverse lookup
    // needs nullopt instead, since negative numbers are valid tags too.
    EXPECT_EQ(names.Find(13), "");
    EXPECT_EQ(names.TagNamed("door"), 12);
    EXPECT_EQ(names.TagNamed("Door"), std::nullopt);
    EXPECT_FALSE(names.Check()) << "an unchanged file is not read again";

    Write("12,back door\nbad\n13,window\n");
    EXPECT_TRUE(names.Check());
    EXPECT_EQ(names.Find(12), "back door");
    EXPECT_EQ(names.Find(13), "window");
    // The bad second line is reported with the file's path in front, yet the lines around it were
    // loaded.
    EXPECT_EQ(names.TakeProblems(),
              std::vector<std::string>{m_path + ": line 2: no comma between tag and name"});
    EXPECT_TRUE(names.TakeProblems().empty()) << "problems are taken once";

    // Rewritten in place with the same size: the modification time tells.
    {
        struct stat before {};
        ASSERT_EQ(::stat(m_path.c_str(), &before), 0);
        std::ofstream(m_path, std::ios::binary | std::ios::trunc)
            << "12,back dooR\nbad\n13,window\n";
        // Inode and size are unchanged here, so the modification time is moved on by a full
        // second. Without that, two writes within one timestamp step could look like the same
        // file.
        const struct timespec later[2] = {before.st_atim,
                                          {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, m_path.c_str(), later, 0), 0);
    }
    EXPECT_TRUE(names.Check());
    EXPECT_EQ(names.Find(12), "back dooR");
    EXPECT_EQ(names.TakeProblems().size(), 1u) << "a read again reports its bad lines again";

    fs::remove(m_path);
    // Losing the names counts as a change, so Check returns true although nothing was read.
    EXPECT_TRUE(names.Check()) << "a file that went away leaves no names";
    EXPECT_EQ(names.Count(), 0u);
    EXPECT_EQ(names.TakeProblems().size(), 1u) << "a named file that is missing is reported";
}

TEST_F(TagNamesFileTest, MissingAtTheUsualPlaceIsNoNamesAndNoProblem) {
    TagNames names(m_path, false);
    EXPECT_FALSE(names.Check());
    EXPECT_EQ(names.Count(), 0u);
    EXPECT_TRUE(names.TakeProblems().empty());
    Write("1,one\n");
    EXPECT_TRUE(names.Check()) << "a file made later is read at the next check";
    EXPECT_EQ(names.Find(1), "one");
}

// Unlike a missing file, one that exists but cannot be read leaves the earlier names in force, and
// Check returns false.
TEST_F(TagNamesFileTest, UnreadableFileKeepsTheNamesAndSaysSoOnce) {
    Write("1,one\n");
    TagNames names(m_path, true);
    ASSERT_TRUE(names.Check());
    // A folder in the file's place: never read, never waited on.
    fs::remove(m_path);
    fs::create_directory(m_path);
    EXPECT_FALSE(names.Check());
    EXPECT_EQ(names.Find(1), "one");
    EXPECT_EQ(names.TakeProblems(),
              std::vector<std::string>{m_path + " is a folder, not a regular file"});
    // The folder is still there, but it was already reported and has not changed, so this check
    // adds no problem.
    EXPECT_FALSE(names.Check());
    EXPECT_TRUE(names.TakeProblems().empty()) << "said once until the file changes";
}

// Without a path there is nothing to load, and lookups still work, giving an empty name.
TEST(TagNamesWithoutFile, HasNoNames) {
    TagNames names;
    EXPECT_FALSE(names.Check());
    EXPECT_EQ(names.Find(1), "");
}

}  // namespace
}  // namespace veltora
