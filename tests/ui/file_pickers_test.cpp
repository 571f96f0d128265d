/*
 * Tests the open-file dialog and the folder browser without opening any real dialog. The fixture
 * passes a recording fake to SetFilePickerForTesting, so each Show or BrowseForFolder hands its
 * request to the fake, which stores the arguments and returns canned answers. The fake is removed
 * again when each test ends. Tests then read the choice back through GetFirstFile and GetNextFile,
 * and read the filter through Filter(). They check the layout of the wide-character buffer, how a
 * cancel empties it, and how a filter made of zero-separated pairs is cut to kMaxFilterLength and
 * turned into one description and one pattern.
 */
#include "ui/file_pickers.h"

#include "playlist/play_list_ctrl.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Records what it was asked and gives a canned choice; no dialog ever opens.
class FakeFilePicker final : public FilePicker {
public:
    // Counts the call, overwrites the recorded arguments and returns whatever `files` holds. An
    // empty list is how these tests model a cancel: Show then returns false, as
    // CancelLeavesNoFileAndAWalkableBuffer expects.
    QStringList PickFiles(QWidget* owner, const QString& title, const QString& filterDescription,
                          const QString& pattern, bool multiple) override {
        ++fileCalls;
        this->owner = owner;
        this->title = title;
        description = filterDescription;
        this->pattern = pattern;
        this->multiple = multiple;
        return files;
    }
    // Records only the owner and title. An empty `folder` stands for a cancelled folder browse,
    // which makes BrowseForFolder return an empty string.
    QString PickFolder(QWidget* owner, const QString& title) override {
        ++folderCalls;
        this->owner = owner;
        this->title = title;
        return folder;
    }

    // The canned answers are set by a test before it calls Show and are kept across calls, so one
    // assignment serves several Shows until the test clears it.
    QStringList files;
    QString folder;
    // Call counters let a test check that one Show or BrowseForFolder asks the picker exactly
    // once, for example three folder calls after three browses.
    int fileCalls = 0;
    int folderCalls = 0;
    // Last-seen arguments, overwritten on every call, so a test reads them right after the call it
    // is checking.
    QWidget* owner = nullptr;
    QString title;
    QString description;
    QString pattern;
    bool multiple = false;
};

class FilePickersTest : public ::testing::Test {
protected:
    // The fake is installed before any dialog is built in the test body. Passing nullptr in the
    // destructor puts the Qt picker back, as NullPutsTheQtPickerBack shows, so no later test is
    // left holding a pointer to this destroyed member.
    FilePickersTest() { SetFilePickerForTesting(&picker); }
    ~FilePickersTest() override { SetFilePickerForTesting(nullptr); }

    FakeFilePicker picker;
};

// Every path the walk gives, from GetFirstFile until the cursor is null.
std::vector<std::wstring> Walk(const OpenFileDialog& dialog) {
    std::vector<std::wstring> paths;
    const wchar_t* cursor = dialog.GetFirstFile();
    // Each GetNextFile returns one path and moves the cursor, and it sets the cursor to null after
    // the last one. The cap of 100 ends the loop if the cursor never advances, which turns that
    // fault into a failed comparison instead of a hang. For a cancelled dialog the walk is {L""}:
    // the first pointer is not null, it points at a zero, and one step returns an empty string.
    while (cursor && paths.size() < 100)
        paths.push_back(dialog.GetNextFile(cursor));
    return paths;
}

// `multiple` goes to SetMultiSelect, `picked` is what the fake returns, and `expected` is the walk
// the dialog must give back.
struct WalkCase {
    const char* name;
    bool multiple;
    QStringList picked;
    std::vector<std::wstring> expected;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.name;
}

// Inherits the fixture so every parameterised case runs with the fake picker installed.
class OpenFileDialogWalkTest : public FilePickersTest, public ::testing::WithParamInterface<WalkCase> {};

// Checks two things: the multi-select flag reaches the picker unchanged, and the walk gives back
// the picked paths in picker order, each exactly once.
TEST_P(OpenFileDialogWalkTest, GivesEveryChosenPathOnce) {
    const WalkCase& c = GetParam();
    picker.files = c.picked;
    OpenFileDialog dialog;
    dialog.SetMultiSelect(c.multiple);
    ASSERT_TRUE(dialog.Show());
    EXPECT_EQ(picker.multiple, c.multiple);
    EXPECT_EQ(Walk(dialog), c.expected);
}

// The cases cover folders that share only a text prefix ("/data/bc" and "/data/b" must not count
// as one folder), files with no folder in common, relative paths, UTF-8 names widened correctly,
// and multi-select off keeping only the first pick.
INSTANTIATE_TEST_SUITE_P(
    Choices, OpenFileDialogWalkTest,
    ::testing::Values(
        WalkCase{"OneFileOfMany", true, {"/home/u/a.txt"}, {L"/home/u/a.txt"}},
        WalkCase{"ThreeFilesInOrder",
                 true,
                 {"/home/u/c.txt", "/home/u/a.txt", "/home/u/b.txt"},
                 {L"/home/u/c.txt", L"/home/u/a.txt", L"/home/u/b.txt"}},
        WalkCase{"FilesAtTheRoot", true, {"/a.txt", "/b.txt"}, {L"/a.txt", L"/b.txt"}},
        WalkCase{"MultiSelectOff", false, {"/home/u/a.txt"}, {L"/home/u/a.txt"}},
        WalkCase{
            "MultiSelectOffKeepsTheFirst", false, {"/home/u/a.txt", "/home/u/b.txt"}, {L"/home/u/a.txt"}},
        WalkCase{"WideNames",
                 true,
                 {QString::fromUtf8("/home/用户/文本 一.txt"), QString::fromUtf8("/home/用户/二.txt")},
                 {L"/home/用户/文本 一.txt", L"/home/用户/二.txt"}},
        WalkCase{"SeveralFolders",
                 true,
                 {"/data/b/x.txt", "/data/c/d/y.txt", "/data/b/z.txt"},
                 {L"/data/b/x.txt", L"/data/c/d/y.txt", L"/data/b/z.txt"}},
        WalkCase{"FoldersThatShareOnlyAPrefix",
                 true,
                 {"/data/bc/x.txt", "/data/b/y.txt"},
                 {L"/data/bc/x.txt", L"/data/b/y.txt"}},
        WalkCase{"FoldersThatShareOnlyTheRoot", true, {"/x/1.txt", "/y/2.txt"}, {L"/x/1.txt", L"/y/2.txt"}},
        WalkCase{"RelativePathsWithNothingShared", true, {"a.txt", "b/c.txt"}, {L"a.txt", L"b/c.txt"}}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// With two files in one folder the buffer holds the folder, each name closed by a zero, and then
// one more zero.
TEST_F(FilePickersTest, SeveralFilesAreLaidOutAsFolderThenNames) {
    picker.files = {"/home/u/a.txt", "/home/u/b.txt"};
    OpenFileDialog dialog;
    dialog.SetMultiSelect(true);
    ASSERT_TRUE(dialog.Show());
    // The `s` suffix makes a std::wstring literal, so the embedded zeros stay in it. Building from
    // the raw pointer with layout.size() then compares exactly that many characters, zeros
    // included.
    const std::wstring layout = L"/home/u\0a.txt\0b.txt\0\0"s;
    EXPECT_EQ(std::wstring(dialog.GetFirstFile(), layout.size()), layout);

    // A cursor that is not into this dialog's choice walks nothing.
    const wchar_t other[] = L"/elsewhere";
    // A cursor that does not point into this dialog's buffer gives an empty string and a null
    // cursor, so a walk loop ends at once.
    const wchar_t* cursor = other;
    EXPECT_EQ(dialog.GetNextFile(cursor), L"");
    EXPECT_EQ(cursor, nullptr);
}

// Both modes are run. The first Show picks two files, and a second Show with an empty canned list
// returns false. After that the buffer must still be non-null and start with a zero, so a walk
// gives a single empty path and no stale file.
TEST_F(FilePickersTest, CancelLeavesNoFileAndAWalkableBuffer) {
    for (const bool multiple : {false, true}) {
        SCOPED_TRACE(multiple);
        OpenFileDialog dialog;
        dialog.SetMultiSelect(multiple);
        picker.files = {"/home/u/a.txt", "/home/u/b.txt"};
        ASSERT_TRUE(dialog.Show());

        // A second Show that is cancelled must not leave the first choice behind.
        picker.files.clear();
        EXPECT_FALSE(dialog.Show());
        ASSERT_NE(dialog.GetFirstFile(), nullptr);
        EXPECT_EQ(*dialog.GetFirstFile(), L'\0');
        EXPECT_EQ(Walk(dialog), std::vector<std::wstring>{L""});
    }
    // A dialog that was never shown also has a buffer that is non-null and empty.
    OpenFileDialog neverShown;
    ASSERT_NE(neverShown.GetFirstFile(), nullptr);
    EXPECT_EQ(*neverShown.GetFirstFile(), L'\0');
}

TEST_F(FilePickersTest, PickerIsAskedWithTheTitleFilterAndOwner) {
    // Only passed on, never dereferenced.
    QWidget* const owner = reinterpret_cast<QWidget*>(std::uintptr_t{0x1000});
    // No title, filter or multi-select is set here, so the picker receives the dialog's defaults.
    OpenFileDialog dialog;
    dialog.SetOwner(owner);
    // The result is ignored because the canned list is empty; only the recorded arguments matter.
    dialog.Show();
    EXPECT_EQ(picker.fileCalls, 1);
    EXPECT_EQ(picker.owner, owner);
    EXPECT_EQ(picker.title, QString::fromUtf8("选择文件"));
    EXPECT_EQ(picker.description, "text files");
    EXPECT_EQ(picker.pattern, "*.txt");
    EXPECT_FALSE(picker.multiple);

    // SetTitle takes a wide string, and the picker must receive the same text as a QString.
    dialog.SetTitle(L"添加文本");
    dialog.Show();
    EXPECT_EQ(picker.title, QString::fromUtf8("添加文本"));
}

// The play list's own chooser filter must offer every listed extension in both lower and upper
// case.
TEST_F(FilePickersTest, ThePlayListOffersTextsAndBooksInBothCases) {
    OpenFileDialog dialog;
    dialog.SetFilter(CPlayListCtrl::ChooserFilter());
    dialog.Show();
    EXPECT_EQ(picker.description, QString::fromUtf8("文本和电子书"));
    // The picker receives all patterns of the first pair in one string, separated by single
    // spaces.
    const QStringList patterns = picker.pattern.split(' ');
    for (const char* extension : {"txt", "epub", "docx", "pdf", "html", "htm", "xhtml", "md", "markdown"}) {
        EXPECT_TRUE(patterns.contains(QString("*.") + extension)) << extension;
        EXPECT_TRUE(patterns.contains(QString("*.") + QString(extension).toUpper())) << extension;
    }
}

struct FilterCase {
    const char* name;
    std::wstring filter;
    const char* description;
    const char* pattern;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

class OpenFileDialogFilterTest : public FilePickersTest, public ::testing::WithParamInterface<FilterCase> {};

// Only the first description and pattern pair reaches the picker. Whatever the input, the stored
// filter must end with two zeros. For "NotClosed", L"Texts\0*.txt" is closed off. For
// "SeveralPatterns", "*.txt; *.text;;*.log" is split on semicolons, trimmed, and loses its empty
// item to become "*.txt *.text *.log", and the "All" pair is never passed on.
TEST_P(OpenFileDialogFilterTest, FirstPairReachesThePicker) {
    const FilterCase& c = GetParam();
    OpenFileDialog dialog;
    dialog.SetFilter(c.filter);
    dialog.Show();
    EXPECT_EQ(picker.description, QString::fromUtf8(c.description));
    EXPECT_EQ(picker.pattern, QString::fromUtf8(c.pattern));
    // Filter() returns the stored copy. Even the empty input leaves at least the two closing
    // zeros.
    const std::wstring& kept = dialog.Filter();
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(kept.substr(kept.size() - 2), std::wstring(2, L'\0'));
}

// A description with no pattern yields an empty description as well, so the picker gets no half
// pair.
INSTANTIATE_TEST_SUITE_P(
    Filters, OpenFileDialogFilterTest,
    ::testing::Values(FilterCase{"OnePair", L"文本文件\0*.txt\0\0"s, "文本文件", "*.txt"},
                      FilterCase{"SeveralPatterns", L"Texts\0*.txt; *.text;;*.log\0All\0*.*\0\0"s, "Texts",
                                 "*.txt *.text *.log"},
                      FilterCase{"NotClosed", L"Texts\0*.txt"s, "Texts", "*.txt"},
                      FilterCase{"DescriptionWithoutPattern", L"Texts\0\0"s, "", ""},
                      FilterCase{"Empty", std::wstring(), "", ""}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// One filter entry is its description, a zero, its pattern and a zero. A whole filter adds one
// more zero after its last pair.
std::wstring Pair(const std::wstring& description, const std::wstring& pattern) {
    return description + L'\0' + pattern + L'\0';
}

// Forty pairs are sure to go past kMaxFilterLength. The dialog must drop whole pairs from the end
// and keep the ones that fit, never cutting a pair in half.
TEST_F(FilePickersTest, OverlongFilterKeepsTheWholePairsThatFit) {
    std::wstring filter;
    std::vector<std::wstring> pairs;
    for (int i = 0; i < 40; ++i) {
        pairs.push_back(Pair(L"Description number " + std::to_wstring(i), L"*.e" + std::to_wstring(i)));
        filter += pairs.back();
    }
    filter += L'\0';
    OpenFileDialog dialog;
    dialog.SetFilter(filter);

    std::wstring expected;
    std::size_t count = 0;
    // The expected value is built by the same rule: add the next pair while the text so far, that
    // pair and the closing zero still fit within the limit, then close the list.
    while (expected.size() + pairs[count].size() + 1 <= OpenFileDialog::kMaxFilterLength)
        expected += pairs[count++];
    expected += L'\0';
    // These guards make sure the data really crosses the limit, keeping more than one pair but not
    // all of them. That way the test cannot pass without testing anything if the limit changes.
    ASSERT_GT(count, 1u);
    ASSERT_LT(count, pairs.size());
    EXPECT_EQ(dialog.Filter(), expected);
    dialog.Show();
    EXPECT_EQ(picker.description, "Description number 0");
}

TEST_F(FilePickersTest, PairAtTheLengthLimitIsKeptOneOverIsDropped) {
    // A pair's text, its two zeros and the closing zero.
    const std::size_t fits = OpenFileDialog::kMaxFilterLength - std::wstring(L"*.txt").size() - 3;
    // `fits` is chosen so that the pair plus the closing zero comes to exactly the limit. If the
    // limit were 100, fits would be 92, giving 92 + 1 + 5 + 1 = 99 characters for the pair and 100
    // with the closing zero. One more 'd' goes one over.
    for (const std::size_t length : {fits, fits + 1}) {
        SCOPED_TRACE(length);
        const std::wstring pair = Pair(std::wstring(length, L'd'), L"*.txt");
        OpenFileDialog dialog;
        dialog.SetFilter(pair + L'\0');
        // At the limit the whole filter is kept and its size equals kMaxFilterLength.
        if (length == fits) {
            EXPECT_EQ(dialog.Filter(), pair + L'\0');
            EXPECT_EQ(dialog.Filter().size(), OpenFileDialog::kMaxFilterLength);
        } else {
            // One over the limit, the only pair is dropped and just the two closing zeros stay, so
            // the picker gets an empty pattern.
            EXPECT_EQ(dialog.Filter(), std::wstring(2, L'\0'));
        }
        dialog.Show();
        EXPECT_EQ(picker.pattern, length == fits ? "*.txt" : "");
    }
}

// An empty title makes BrowseForFolder use its own default title, and a given title is passed on
// as it is. The picker's folder comes back widened, and an empty folder comes back as an empty
// string.
TEST_F(FilePickersTest, BrowseForFolderGivesTheChoiceOrNothing) {
    picker.folder = QString::fromUtf8("/home/u/输出");
    EXPECT_EQ(BrowseForFolder(nullptr, L""), L"/home/u/输出");
    EXPECT_EQ(picker.title, QString::fromUtf8("选择一个文件夹"));

    EXPECT_EQ(BrowseForFolder(nullptr, L"保存到"), L"/home/u/输出");
    EXPECT_EQ(picker.title, QString::fromUtf8("保存到"));

    // Clearing the canned folder models a cancel. The call count then shows that all three browses
    // reached the picker.
    picker.folder.clear();
    EXPECT_EQ(BrowseForFolder(nullptr, L""), L"");
    EXPECT_EQ(picker.folderCalls, 3);
}

// This is a plain TEST, not the fixture, so it starts from the picker that is installed outside
// any fixture.
TEST(FilePickerSeamTest, NullPutsTheQtPickerBack) {
    // dynamic_cast checks that the current picker really is the Qt one, not just some non-null
    // picker.
    EXPECT_NE(dynamic_cast<QtFilePicker*>(&CurrentFilePicker()), nullptr);
    FakeFilePicker fake;
    SetFilePickerForTesting(&fake);
    EXPECT_EQ(&CurrentFilePicker(), &fake);
    SetFilePickerForTesting(nullptr);
    EXPECT_NE(dynamic_cast<QtFilePicker*>(&CurrentFilePicker()), nullptr);
}

}  // namespace
