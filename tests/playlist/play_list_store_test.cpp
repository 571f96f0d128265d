/*
 * Tests the play-list store, which saves rows (a path, whether it was typed, whether its file is
 * missing) to a JSON file and loads them back, setting the missing flag from the disk. Each test
 * gets a fresh temporary environment from the fixture, whose SetUp makes the rows folder under
 * which one store works on the rows file and a texts subfolder. The helpers list that folder and
 * read the log, so tests can check that no temporary file stays and which warnings were written.
 * Unreadable files must be renamed aside, saves must replace the file whole for a concurrent
 * reader, and only typed texts in the text folder may be deleted.
 */
#include "playlist/play_list_store.h"

#include "core/logger.h"
#include "core/paths.h"
#include "platform/file_ops.h"
#include "support/test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

// Failures name the row, not its bytes.
void PrintTo(const PlayListStore::Row& row, std::ostream* out) {
    *out << "{" << row.path << (row.typed ? ", typed" : "") << (row.missing ? ", missing" : "") << "}";
}

namespace {

using testenv::ReadFile;
using testenv::WriteFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Row = PlayListStore::Row;

class PlayListStoreTest : public testenv::TempEnvTest {
protected:
    // Looks up the data folder and reopens the global logger before any test step, so the warnings
    // each test provokes land in the log file that Log() reads.
    PlayListStoreTest() {
        PubUtils::GetDataDir();
        Logger::ReopenGlobalForTesting();
    }

    std::string Folder() const { return env.Root() + "/rows"; }
    std::string RowsFile() const { return Folder() + "/playlist.json"; }
    std::string TextFolder() const { return Folder() + "/Texts"; }
    // Every name in the rows file's folder, sorted: a temporary file left behind shows here.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        // If the folder cannot be opened the set stays empty, the same as an empty folder.
        if (DIR* dir = ::opendir(Folder().c_str())) {
            while (const dirent* entry = ::readdir(dir))
                if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                    names.insert(entry->d_name);
            ::closedir(dir);
        }
        return names;
    }
    std::string Log() const { return ReadFile(env.DataDir() + "/Parlatto.log"); }
    // The file gets content so that it exists, and a row naming it loads with missing false.
    std::string File(const std::string& name) {
        WriteFile(env.Root() + "/" + name, "text");
        return env.Root() + "/" + name;
    }

    // The store member is built before SetUp runs but is only given paths; the text folder is
    // deliberately not made here, which the text-folder test relies on.
    void SetUp() override { ASSERT_TRUE(platform::MakeDirs(Folder())); }

    PlayListStore store{RowsFile(), TextFolder()};
};

TEST_F(PlayListStoreTest, RowsComeBackAsSavedInOrderWithTheirFilesLookedFor) {
    const std::string here = File("here.txt");
    const std::string chinese = File("故事 第一章.txt");
    const std::string odd = File("quote\" back\\slash\nnew line\ttab.txt");
    const std::string latin1 = File("caf\xe9.txt");  // not UTF-8: the bytes as they are
    const std::string gone = env.Root() + "/gone.txt";
    // The missing flag in each expected row must equal what Load finds on disk: the absent
    // gone.txt and the unwritten typed text are missing, and so is the root folder, since a folder
    // is not a file.
    const struct {
        const char* name;
        std::vector<Row> rows;
    } cases[] = {
        {"one chosen file", {{here, false, false}}},
        {"typed and chosen, some gone",
         {{chinese, false, false},
          {TextFolder() + "/文本3.txt", true, true},
          {gone, false, true},
          {here, false}}},
        {"names that need escaping", {{odd, false, false}, {latin1, true, false}}},
        {"a folder is no file", {{env.Root(), false, true}}},
        {"none", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store.Save(c.rows));
        EXPECT_THAT(store.Load(), ElementsAreArray(c.rows));
        // Save leaves only the rows file: no temporary or backup copy beside it.
        EXPECT_THAT(Names(), ElementsAre("playlist.json")) << "nothing else written beside it";
        // A second store over the same paths proves the rows come from the file, not from the
        // first store's memory.
        EXPECT_THAT(PlayListStore(RowsFile(), TextFolder()).Load(), ElementsAreArray(c.rows))
            << "another run reads the same";
    }
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("warning>>>")));
}

TEST_F(PlayListStoreTest, AFileOfTheFirstVersionAsWrittenByHandLoads) {
    const std::string chosen = File("a.txt");
    // A hand-written first-version file with unknown keys at both levels; it has no missing key,
    // so the typed row's missing comes from the disk, where the path does not exist.
    WriteFile(RowsFile(), R"({"format": "parlatto-play-list", "version": 1, "rows": [
        {"path": ")" + chosen +
                              R"(", "typed": false},
        {"path": "/t/文本2.txt", "typed": true, "later": "ignored"}], "later": 1})");
    EXPECT_THAT(store.Load(), ElementsAre(Row{chosen, false, false}, Row{"/t/文本2.txt", true, true}));
}

TEST_F(PlayListStoreTest, NoFileGivesNoRowsQuietly) {
    EXPECT_THAT(store.Load(), IsEmpty());
    EXPECT_THAT(Names(), IsEmpty());
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("warning>>>")));
}

TEST_F(PlayListStoreTest, AFileThatCannotBeReadIsKeptAsideAndTheListStartsEmpty) {
    // The smallest valid file; the cut-short case drops its last three characters. The deeply
    // nested case is expected to exceed the reader's depth and count as not JSON.
    const std::string valid = R"({"format":"parlatto-play-list","version":1,"rows":[]})";
    const struct {
        const char* name;
        std::string content;
        const char* why;
    } cases[] = {
        {"empty", "", "not JSON"},
        {"not JSON", "rows: a.txt b.txt", "not JSON"},
        {"cut short", valid.substr(0, valid.size() - 3), "not JSON"},
        {"nested deeper than the reader goes", std::string(5000, '[') + std::string(5000, ']'), "not JSON"},
        {"an array", "[]", "not a play list"},
        {"another format", R"({"format":"other","version":1,"rows":[]})", "not a play list"},
        {"no version", R"({"format":"parlatto-play-list","rows":[]})", "no version"},
        {"a later version", R"({"format":"parlatto-play-list","version":2,"rows":[]})", "version 2 unknown"},
        {"version as text", R"({"format":"parlatto-play-list","version":"1","rows":[]})", "no version"},
        {"no rows", R"({"format":"parlatto-play-list","version":1})", "no rows"},
        {"a row without a path", R"({"format":"parlatto-play-list","version":1,"rows":[{"typed":false}]})",
         "a bad row"},
        {"an empty path", R"({"format":"parlatto-play-list","version":1,"rows":[{"path":"","typed":false}]})",
         "a bad row"},
        {"typed as text",
         R"({"format":"parlatto-play-list","version":1,"rows":[{"path":"/a.txt","typed":"yes"}]})",
         "a bad row"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(RowsFile(), c.content);
        EXPECT_THAT(store.Load(), IsEmpty());
        // Load renames the bad file rather than copying it, and writes no new rows file.
        EXPECT_THAT(Names(), ElementsAre("playlist.json.bad"));
        EXPECT_EQ(ReadFile(RowsFile() + ".bad"), c.content) << "kept as it was";
        // The reason in the log starts with the case's why text inside the parentheses.
        EXPECT_THAT(Log(), HasSubstr(RowsFile() + " unreadable (" + c.why));
        EXPECT_THAT(Log(), HasSubstr("kept as " + RowsFile() + ".bad"));
        // Removing the kept file lets the next case get the plain .bad name again instead of a
        // numbered one.
        ASSERT_TRUE(platform::RemoveTree(RowsFile() + ".bad"));
    }
}

TEST_F(PlayListStoreTest, EveryBadFileKeepsItsOwnPlaceAsideAndANewListIsWrittenBeside) {
    // A folder at the rows file path goes aside as .bad; the two bad files that follow take .bad.2
    // and .bad.3, so numbering starts at 2 once the plain name is taken.
    ASSERT_TRUE(platform::MakeDirs(RowsFile()));  // a folder in the way is set aside too
    EXPECT_THAT(store.Load(), IsEmpty());
    for (const char* bad : {"first", "second"}) {
        WriteFile(RowsFile(), bad);
        EXPECT_THAT(store.Load(), IsEmpty());
    }
    const std::string chosen = File("a.txt");
    ASSERT_TRUE(store.Save({{chosen, false}}));
    EXPECT_THAT(Names(), ElementsAre("playlist.json", "playlist.json.bad", "playlist.json.bad.2",
                                     "playlist.json.bad.3"));
    EXPECT_TRUE(platform::IsDirectory(RowsFile() + ".bad"));
    EXPECT_EQ(ReadFile(RowsFile() + ".bad.2"), "first");
    EXPECT_EQ(ReadFile(RowsFile() + ".bad.3"), "second");
    EXPECT_THAT(store.Load(), ElementsAre(Row{chosen, false, false}));
}

TEST_F(PlayListStoreTest, AReaderDuringSavesSeesOneWholeListOrTheOtherAndNoTemporaryStays) {
    // Two thousand rows make each save large, giving the reader time to land in the middle of one
    // if it were written in place.
    std::vector<Row> longList;
    for (int i = 0; i < 2000; ++i)
        longList.push_back(
            {"/t/a rather long folder name/text number " + std::to_string(i) + ".txt", i % 2 == 0});
    const std::vector<Row> shortList = {{"/t/short.txt", false}};
    ASSERT_TRUE(store.Save(longList));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    // The reader uses its own store over the same paths; any size other than 2000 or 1 is counted
    // as torn, including 0 from a half-written file that Load would set aside.
    std::thread reader([&] {
        PlayListStore other(RowsFile(), TextFolder());
        while (!done.load()) {
            const size_t size = other.Load().size();
            if (size != longList.size() && size != shortList.size())
                ++torn;
            ++reads;
        }
    });
    // Even values of i save the short list and odd ones the long list, so the last save, i = 39,
    // leaves the long list.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(store.Save(i % 2 ? longList : shortList));
    done = true;
    reader.join();
    // At least one read is required, or a zero torn count would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_THAT(Names(), ElementsAre("playlist.json"));

    // A write that fails leaves the folder as it was.
    ASSERT_TRUE(platform::RemoveTree(RowsFile()));
    // A folder where the file goes makes the write fail; Save must return false, leave no
    // temporary, and log the path.
    ASSERT_TRUE(platform::MakeDirs(RowsFile()));
    EXPECT_FALSE(store.Save(shortList));
    EXPECT_THAT(Names(), ElementsAre("playlist.json"));
    EXPECT_THAT(Log(), HasSubstr("cannot write " + RowsFile()));
}

// Only the prefix, a decimal number without sign, leading zero or suffix, and lower-case .txt give
// a number; 0 means no typed name, also for the number 0 itself and for the eleven-digit number
// too large for an int.
TEST_F(PlayListStoreTest, TypedTextNamesAndNumbers) {
    const struct {
        std::string name;
        int number;
    } cases[] = {
        {"文本1.txt", 1},  {"文本12.txt", 12}, {"文本0.txt", 0},  {"文本01.txt", 0},
        {"文本.txt", 0},   {"文本1.TXT", 0},   {"x文本1.txt", 0}, {"文本1.txt.bak", 0},
        {"文本-1.txt", 0}, {"文本+1.txt", 0},  {"文本1a.txt", 0}, {"文本99999999999.txt", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TypedTextNumber(c.name), c.number) << c.name;
    // The name and the number round-trip, e.g. 123 gives a name that parses back to 123.
    EXPECT_EQ(TypedTextName(7), "文本7.txt");
    EXPECT_EQ(TypedTextNumber(TypedTextName(123)), 123);
}

TEST_F(PlayListStoreTest, TheTextFolderIsMadeWhenNeededAndOnlyItsTypedTextsAreDeleted) {
    // HighestTextNumber does not create the folder, while TextPath does, as the next check shows.
    EXPECT_EQ(store.HighestTextNumber(), 0) << "no folder yet";
    EXPECT_EQ(store.TextPath(3), TextFolder() + "/文本3.txt");
    ASSERT_TRUE(platform::IsDirectory(TextFolder()));
    for (const char* name : {"文本3.txt", "文本12.txt", "文本40.txt.bak", "notes.txt"})
        WriteFile(TextFolder() + "/" + name, "x");
    // 3 and 12 are typed names, so 12 wins; the .bak and notes files are not counted.
    EXPECT_EQ(store.HighestTextNumber(), 12);

    ASSERT_TRUE(platform::MakeDirs(Folder() + "/Texts2"));
    WriteFile(Folder() + "/Texts2/文本1.txt", "x");
    WriteFile(env.Root() + "/文本1.txt", "x");
    // RemoveText deletes only typed names directly in the text folder, and returns true when such
    // a file is already gone; the ../Texts2 path shows that a path starting with the folder is not
    // enough.
    const struct {
        std::string path;
        bool deleted;
    } cases[] = {
        {TextFolder() + "/文本3.txt", true},
        {TextFolder() + "/文本5.txt", true},  // gone already: nothing to do
        {TextFolder() + "/notes.txt", false},
        {TextFolder() + "/文本40.txt.bak", false},
        {Folder() + "/Texts2/文本1.txt", false},
        {TextFolder() + "/../Texts2/文本1.txt", false},
        {env.Root() + "/文本1.txt", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store.RemoveText(c.path), c.deleted) << c.path;
        // A deleted path must no longer exist and a refused one must still be there.
        EXPECT_NE(testenv::Exists(c.path), c.deleted) << c.path;
    }
}

}  // namespace
