/*
 * Tests CPlayListCtrl inside a real window built from an inline skin. The tests cover how rows are
 * added from paths, file dialogs, drops and typed text, and how each row's cells follow its Idle,
 * Converting, Done and Failed states. They also check how progress, elapsed time, outcomes and
 * failure reasons are shown, how hit tests map window points to cells, and how a PlayListStore
 * keeps rows across runs. The fixture builds the window in SetUp, reads cell texts back through
 * GetItemText as drawing does, and parses the log to compare each test's expected warnings.
 * Finished and FailedOutcome build the piece lists and outcomes a conversion manager would
 * deliver.
 */
#include "playlist/play_list_ctrl.h"

#include "core/logger.h"
#include "core/paths.h"
#include "core/text_convert.h"
#include "platform/file_ops.h"
#include "playlist/play_list_store.h"
#include "playlist/sine_mp3.h"
#include "skinui/skin_resources.h"
#include "skinui/window_impl_base.h"
#include "support/test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QApplication>
#include <QHelpEvent>
#include <QTest>
#include <QToolTip>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testenv::ReadFile;
using testenv::WriteFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The list sits off the window's origin (layout inset, a bar above, its own inset), and its cells
// have text insets, so that a hit test in the wrong coordinates misses.
constexpr char kSkin[] = R"(<Window size="700,300"><VerticalLayout inset="5,0,0,0">
  <Control name="bar" height="40"/>
  <CPlayListCtrl name="playList">
    <ListHeader height="24">
      <ListHeaderItem text="文件"/>
      <ListHeaderItem text="类型" width="60"/>
      <ListHeaderItem text="时间" width="100"/>
      <ListHeaderItem text="进度" width="80"/>
      <ListHeaderItem text="用时" width="80"/>
      <ListHeaderItem text="操作" width="80"/>
      <ListHeaderItem text="删除" width="80"/>
    </ListHeader>
  </CPlayListCtrl>
</VerticalLayout></Window>)";

// Serves the skin named playlist.xml and makes a CPlayListCtrl for that skin class name. It
// records every itemclick notification before passing it on, so tests can inspect the sender and
// the mouse point it carried.
class PlayListWindow : public WindowImplBase {
public:
    QString GetWindowClassName() const override { return "PlayListTest"; }
    QString GetSkinFile() const override { return "playlist.xml"; }
    CControlUI* CreateControl(const QString& className) override {
        return className == CPlayListCtrl::kSkinClass ? new CPlayListCtrl : nullptr;
    }
    void Notify(TNotifyUI& msg) override {
        if (msg.sType == "itemclick")
            clicks.push_back(msg);
        WindowImplBase::Notify(msg);
    }
    std::vector<TNotifyUI> clicks;
};

class PlayListTest : public testenv::TempEnvTest {
protected:
    // The skin source and diagnostic hook are installed before Create, because creating the window
    // parses the skin; any diagnostic raised by parsing or by the attributes below fails the setup
    // at its last assert.
    void SetUp() override {
        PubUtils::GetDataDir();
        Logger::ReopenGlobalForTesting();
        SkinResources::Instance().SetFileSource([](const QString& name) -> std::optional<QByteArray> {
            if (name == "playlist.xml")
                return QByteArray(kSkin);
            return std::nullopt;
        });
        SkinResources::Instance().SetDiagnosticHook(
            [this](const std::wstring& text) { diagnostics += QString::fromStdWString(text); });
        ASSERT_TRUE(window.Create(nullptr, kWindowVisible, 0, 0, 0, 0));
        // Find succeeds only if CreateControl was asked for the skin class, so a null here means
        // the hook was never used.
        list = window.Find<CPlayListCtrl>("playList");
        ASSERT_NE(list, nullptr) << "made by the window's hook for its skin class";
        // The skin parser lets a custom class keep only the plain control's attributes.
        for (const auto& [name, value] :
             {std::pair{"inset", "1,1,1,1"}, {"itemheight", "30"}, {"itemtextpadding", "2,3,4,5"}})
            ASSERT_TRUE(list->SetAttribute(name, value)) << name;
        ASSERT_TRUE(diagnostics.isEmpty()) << diagnostics.toStdString();
    }
    // The skin singleton outlives the fixture and its hook captures this, so both must be cleared
    // before the next test builds a window.
    void TearDown() override {
        SkinResources::Instance().Clear();
        SkinResources::Instance().SetDiagnosticHook(nullptr);
    }

    // The seven cell texts of a row, as its element asks for them.
    std::vector<std::wstring> Cells(int row) { return Cells(*list, row); }
    // Static so that lists other than the fixture's, such as restored ones, can be read the same
    // way; each column index is passed with the row's element, as the drawing code does.
    static std::vector<std::wstring> Cells(CPlayListCtrl& of, int row) {
        std::vector<std::wstring> cells;
        for (int column = 0; column < 7; ++column)
            cells.push_back(of.GetItemText(of.GetItemAt(row), row, column).toStdWString());
        return cells;
    }
    std::vector<std::wstring> Files() {
        std::vector<std::wstring> files;
        // Files come back in row order, so these comparisons check ordering as well as membership.
        for (int row = 0; row < list->GetCount(); ++row)
            files.push_back(list->GetItemFile(row));
        return files;
    }
    // Each warning logged so far as "tag: text".
    std::vector<std::string> Warnings() {
        std::vector<std::string> lines;
        std::istringstream log(ReadFile(env.DataDir() + "/Parlatto.log"));
        for (std::string line; std::getline(log, line);) {
            // A warning line holds " warning>>> [", a tag, then "]" and the text. The entry keeps
            // what follows that bracket, drops a trailing carriage return and turns the first
            // colon followed by two tabs into ": ". For example, "X::F:\t\tmsg" becomes "X::F:
            // msg", which is the form the expected strings use.
            const size_t mark = line.find(" warning>>> [");
            if (mark == std::string::npos)
                continue;
            std::string entry = line.substr(line.find(']', mark) + 1);
            if (!entry.empty() && entry.back() == '\r')
                entry.pop_back();
            const size_t tabs = entry.find(":\t\t");
            if (tabs != std::string::npos)
                entry.replace(tabs, 3, ": ");
            lines.push_back(entry);
        }
        return lines;
    }
    // A text file of its own; only its path matters to the list.
    std::wstring TextFile(const std::string& name) {
        const std::string path = env.Root() + "/" + name;
        WriteFile(path, "text\n");
        return AnsiToWide(path);
    }
    // The path AddPlayText uses for the n-th typed text of a list without a store: the temp
    // folder, the numbered base name and .txt.
    std::string WorkFile(int n) { return PubUtils::GetTempDir() + "/文本" + std::to_string(n) + ".txt"; }

    QString diagnostics;
    PlayListWindow window;
    CPlayListCtrl* list = nullptr;
};

// The finished pieces of a job, as the conversion manager hands them over.
PieceList Finished(const std::wstring& job, const std::string& folder, int count, int finished) {
    // Pieces 0 to finished-1 of a job with count pieces, each marked finished and named i+1.mp3 in
    // folder. For example, Finished(job, dir, 7, 2) gives pieces 0 and 1 of 7, which the list
    // shows as 28% because 200/7 is truncated.
    PieceList pieces;
    for (int i = 0; i < finished; ++i) {
        auto piece = std::make_shared<AudioPiece>();
        piece->job = WideToAnsi(job);
        piece->count = count;
        piece->index = i;
        piece->file = folder + "/" + std::to_string(i + 1) + ".mp3";
        piece->finished = true;
        pieces.push_back(piece);
    }
    return pieces;
}

// One of three pieces has audio; the second failed with the service's error.
JobOutcome FailedOutcome() {
    // Three pieces, one with audio, and piece 2 failed with a 503 service error; the list shows
    // this as 33%, from 1 of 3, with that piece's reason.
    JobOutcome outcome;
    outcome.state = JobState::Failed;
    outcome.count = 3;
    outcome.withAudio = 1;
    outcome.failedPieces = {{2, SynthesisFailure::Service(503, "synthesis back end error")}};
    return outcome;
}

// The type cell is the path from its last dot onward, or the whole path when there is no dot, even
// when the dot sits in a folder name, as the two README rows show. The remaining cells start as
// empty, 0 and 00:00, followed by the start and delete labels.
TEST_F(PlayListTest, NewRowShowsNameTypeAndItsStartAndDeleteCells) {
    const struct {
        std::wstring path;
        std::wstring name;
        std::wstring type;
    } cases[] = {
        {L"/home/u/story.txt", L"story.txt", L".txt"},
        {L"/home/u/a.b.txt", L"a.b.txt", L".txt"},
        {L"/home/u/README", L"README", L"/home/u/README"},
        {L"/home/u/notes.d/README", L"README", L".d/README"},
        {L"/home/u/故事 一.txt", L"故事 一.txt", L".txt"},
    };
    for (const auto& c : cases)
        list->AddPlayFile(c.path);
    ASSERT_EQ(list->GetCount(), 5);
    for (int row = 0; row < 5; ++row) {
        const auto& c = cases[row];
        EXPECT_THAT(Cells(row), ElementsAre(c.name, c.type, L"", L"0", L"00:00", L"开始", L"删除"))
            << WideToAnsi(c.path);
        EXPECT_EQ(list->GetItemStatus(row), Idle);
    }
    CListTextElementUI* row = list->GetItemAt(0);
    // Column 7 and column -1 are both outside 0..6 and answer "unknown".
    EXPECT_EQ(list->GetItemText(row, 0, 7), "unknown");
    EXPECT_EQ(list->GetItemText(row, 0, -1), "unknown");
    // grab renders the row, which asks the list for every cell text in turn, so the element's
    // userData shows what the list answered last.
    row->grab();
    EXPECT_EQ(row->userData, "删除") << "drawing asked the list for the cells, the last one kept";
}

// Rows are keyed by the exact path: a repeat is ignored and a case variant is a new row. Removing
// a row frees its path, so a later add makes a fresh Idle row, and RemoveAll frees them all.
TEST_F(PlayListTest, APathIsAddedOnceAndAgainAfterItsRowWasRemoved) {
    list->AddPlayFile(L"/t/a.txt");
    list->AddPlayFile(L"/t/b.txt");
    list->AddPlayFile(L"/t/a.txt");
    list->AddPlayFile(L"/t/A.txt");
    EXPECT_THAT(Files(), ElementsAre(L"/t/a.txt", L"/t/b.txt", L"/t/A.txt")) << "the key is case-sensitive";
    ASSERT_TRUE(list->SetItemConverting(0));
    EXPECT_TRUE(list->RemoveAt(0)) << "the list itself does not guard converting rows";
    EXPECT_TRUE(list->Remove(list->GetItemAt(1)));
    EXPECT_THAT(Files(), ElementsAre(L"/t/b.txt"));
    // Removing two rows must drop the matching records, or the remaining row would show another
    // file's name.
    EXPECT_EQ(Cells(0)[0], L"b.txt") << "rows and records stay in step";
    list->AddPlayFile(L"/t/a.txt");
    EXPECT_THAT(Files(), ElementsAre(L"/t/b.txt", L"/t/a.txt"));
    EXPECT_EQ(list->GetItemStatus(1), Idle) << "a new row, not the removed one";
    list->RemoveAll();
    EXPECT_EQ(list->GetCount(), 0);
    list->AddPlayFile(L"/t/b.txt");
    EXPECT_THAT(Files(), ElementsAre(L"/t/b.txt"));
    EXPECT_THAT(Warnings(), IsEmpty());
}

// The dialog callback receives the window as its owner and returns 151 names, with an empty one
// first and a second f0 at index 2. Adding stops at 100 rows, so the expected list drops both and
// keeps f0 to f99 in order. Typed text ignores that limit.
TEST_F(PlayListTest, ChosenFilesFillAtMostAHundredRowsButTypedTextHasNoLimit) {
    std::vector<std::wstring> chosen = {L""};
    for (int i = 0; i < 150; ++i)
        chosen.push_back(L"/t/f" + std::to_wstring(i) + L".txt");
    chosen.insert(chosen.begin() + 2, L"/t/f0.txt");
    QWidget* owner = nullptr;
    list->SelectPlayFiles([&](QWidget* w) {
        owner = w;
        return chosen;
    });
    EXPECT_EQ(owner, &window);
    ASSERT_EQ(list->GetCount(), 100);
    // Built from the chosen list: skip the empty first name, erase the repeated f0 that is now at
    // index 1, then keep the first 100.
    std::vector<std::wstring> expected(chosen.begin() + 1, chosen.end());
    expected.erase(expected.begin() + 1);
    expected.resize(100);
    EXPECT_THAT(Files(), ElementsAreArray(expected))
        << "the dialog's order; empty names and duplicates skipped";

    // An empty callback, and a further pick once the list is full, both leave 100 rows;
    // AddPlayText still adds and answers the new row's index, 100.
    list->SelectPlayFiles({});
    list->SelectPlayFiles([](QWidget*) { return std::vector<std::wstring>{L"/t/more.txt"}; });
    EXPECT_EQ(list->GetCount(), 100);
    EXPECT_EQ(list->AddPlayText(L"typed"), 100);
    EXPECT_EQ(list->GetCount(), 101);
}

// A dropped path is taken only if it is an existing file whose extension passes a case-insensitive
// check, .txt and .epub here. A png, a folder named like a text file, a missing path and a
// repeated path are skipped. The call answers true only when at least one row was added.
TEST_F(PlayListTest, DroppedTextFilesAreAddedUpToTheSameLimit) {
    platform::MakeDirs(env.Root() + "/folder.txt");
    const std::wstring a = TextFile("a.txt");
    const std::wstring upper = TextFile("B.TXT");
    const std::wstring book = TextFile("c.Epub");
    const QStringList dropped = {QString::fromStdWString(a),
                                 QString::fromStdWString(TextFile("c.png")),
                                 QString::fromStdWString(upper),
                                 QString::fromStdWString(book),
                                 QString::fromStdString(env.Root() + "/folder.txt"),
                                 QString::fromStdString(env.Root() + "/gone.txt"),
                                 QString::fromStdWString(a)};
    EXPECT_TRUE(list->AddDroppedFiles(dropped));
    EXPECT_THAT(Files(), ElementsAre(a, upper, book));
    EXPECT_FALSE(list->AddDroppedFiles(dropped)) << "nothing new";

    // Rows f3 to f98 bring the list to 99, so of d and e only d fits, as row 99; the call still
    // answers true because d was added.
    for (int i = 3; i < 99; ++i)
        list->AddPlayFile(L"/t/f" + std::to_wstring(i) + L".txt");
    EXPECT_TRUE(list->AddDroppedFiles(
        {QString::fromStdWString(TextFile("d.txt")), QString::fromStdWString(TextFile("e.txt"))}));
    EXPECT_EQ(list->GetCount(), 100);
    EXPECT_EQ(list->GetItemFile(99), TextFile("d.txt"));
}

// Each typed text becomes the next numbered file in the work folder and its row index is returned.
// The file holds the text's UTF-8 bytes with line ends untouched, and an empty text still gets its
// own file.
TEST_F(PlayListTest, TypedTextIsSavedAsItsOwnNumberedFileInTheWorkFolder) {
    const std::wstring texts[] = {L"第一行\n第二行\r\nabc 😀", L"second", L""};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(list->AddPlayText(texts[i]), i);
    EXPECT_EQ(ReadFile(WorkFile(1)), "第一行\n第二行\r\nabc 😀") << "UTF-8 bytes as they are, nothing added";
    EXPECT_EQ(ReadFile(WorkFile(2)), "second");
    EXPECT_TRUE(platform::PathExists(WorkFile(3)));
    EXPECT_THAT(Files(),
                ElementsAre(AnsiToWide(WorkFile(1)), AnsiToWide(WorkFile(2)), AnsiToWide(WorkFile(3))));
    EXPECT_EQ(Cells(0)[0], L"文本1.txt");

    // After row 2 is removed, the next text takes number 4, not 3: the counter only moves forward,
    // while a separate list keeps its own counter starting at 1.
    ASSERT_TRUE(list->RemoveAt(2));
    EXPECT_EQ(list->AddPlayText(L"fourth"), 2);
    EXPECT_EQ(list->GetItemFile(2), AnsiToWide(WorkFile(4))) << "a number is never used twice";

    CPlayListCtrl other;
    EXPECT_EQ(other.AddPlayText(L"new list"), 0);
    EXPECT_EQ(other.GetItemFile(0), AnsiToWide(WorkFile(1))) << "each list counts from 1";
}

TEST_F(PlayListTest, TypedTextThatCannotBeAddedAnswersMinusOne) {
    // A folder in the way: even root cannot open it for writing.
    ASSERT_TRUE(platform::MakeDirs(WorkFile(1)));
    EXPECT_EQ(list->AddPlayText(L"blocked"), -1);
    EXPECT_EQ(list->GetCount(), 0);

    // A chosen file that already has the next typed text's path: overwritten, no second row.
    list->AddPlayFile(AnsiToWide(WorkFile(2)));
    // The file is written, but its path already has a row, so no second row is made and the call
    // answers -1 without another warning.
    EXPECT_EQ(list->AddPlayText(L"typed"), -1);
    EXPECT_EQ(ReadFile(WorkFile(2)), "typed");
    EXPECT_EQ(list->GetCount(), 1);

    EXPECT_THAT(Warnings(), ElementsAre("CPlayListCtrl::AddPlayText: fopen " + WorkFile(1) + " failed."));
}

// A list whose framework refuses every row.
class RefusingList : public CPlayListCtrl {
public:
    // Refusing every row lets the test check that a refused row leaves neither a row nor a record:
    // AddPlayText answers -1 and GetItemFile finds nothing at row 0.
    bool AddAt(CListTextElementUI*, int) override { return false; }
};

TEST_F(PlayListTest, ARowTheFrameworkRefusesLeavesNoRecord) {
    RefusingList refusing;
    EXPECT_EQ(refusing.AddPlayText(L"text"), -1);
    refusing.AddPlayFile(L"/t/a.txt");
    EXPECT_EQ(refusing.GetCount(), 0);
    EXPECT_EQ(refusing.GetItemFile(0), L"") << "no record without its row";
}

// SetItemConverting moves Idle to Converting. SetItemIdle moves Converting back to Idle and resets
// the cells, so the second counted before it is gone. A finished piece list moves the row to Done.
// Each call answers false when the row is not in the state it needs.
TEST_F(PlayListTest, RowsGoFromIdleToConvertingToDoneAndARefusedStartGoesBack) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        list->AddPlayFile(AnsiToWide("/t/" + std::string(name)));
    EXPECT_TRUE(list->SetItemConverting(0));
    EXPECT_EQ(list->GetItemStatus(0), Converting);
    EXPECT_EQ(Cells(0)[5], L"识别中");
    EXPECT_FALSE(list->SetItemConverting(0)) << "already converting";

    EXPECT_FALSE(list->SetItemIdle(1)) << "only a converting row goes back";
    ASSERT_TRUE(list->SetItemConverting(1));
    list->TickElapsed();
    EXPECT_TRUE(list->SetItemIdle(1));
    EXPECT_EQ(list->GetItemStatus(1), Idle);
    EXPECT_THAT(Cells(1), ElementsAre(L"b.txt", L".txt", L"", L"0", L"00:00", L"开始", L"删除"));
    EXPECT_TRUE(list->SetItemConverting(1)) << "and can be started again";

    // One finished piece out of one is the whole job, so row 0 becomes Done.
    list->UpdateItemStatus(Finished(L"/t/a.txt", env.Root(), 1, 1));
    ASSERT_EQ(list->GetItemStatus(0), Done);
    EXPECT_FALSE(list->SetItemConverting(0));
    EXPECT_FALSE(list->SetItemIdle(0)) << "a row never leaves Done";
    EXPECT_EQ(list->GetItemStatus(0), Done);
    EXPECT_THAT(Warnings(), IsEmpty());
}

// Progress is finished times 100 divided by count, truncated: 1 of 7 gives 14%, 6 of 7 gives 85%
// and 2 of 3 gives 66%. The row stays Converting until every piece is in, then its time cell shows
// the length of audio.mp3 in the pieces' folder, a 3-second sine here.
TEST_F(PlayListTest, JobStatusShowsTruncatedPercentagesThenTheResultsDuration) {
    const std::string folder = env.Root() + "/job";
    ASSERT_TRUE(platform::MakeDirs(folder));
    ASSERT_TRUE(testenv::MakeSineMp3(folder + "/audio.mp3", "3"));
    const std::wstring seven = AnsiToWide(env.Root() + "/故事.txt");
    const std::wstring three = L"/t/three.txt";
    list->AddPlayFile(three);
    list->AddPlayFile(seven);
    ASSERT_TRUE(list->SetItemConverting(0));
    ASSERT_TRUE(list->SetItemConverting(1));
    const struct {
        int row;
        std::wstring job;
        int count;
        std::vector<std::wstring> progress;
    } jobs[] = {
        {1, seven, 7, {L"14%", L"28%", L"42%", L"57%", L"71%", L"85%"}},
        {0, three, 3, {L"33%", L"66%"}},
    };
    for (const auto& job : jobs) {
        for (size_t finished = 1; finished <= job.progress.size(); ++finished) {
            // Reports for the seven-piece job come first, so the checks on the three-piece row
            // also show it was not disturbed by the other job.
            list->UpdateItemStatus(Finished(job.job, folder, job.count, static_cast<int>(finished)));
            EXPECT_EQ(Cells(job.row)[3], job.progress[finished - 1]) << job.count << " pieces";
            EXPECT_EQ(Cells(job.row)[5], L"识别中");
            EXPECT_EQ(Cells(job.row)[2], L"");
            EXPECT_EQ(list->GetItemStatus(job.row), Converting);
        }
    }
    list->UpdateItemStatus(Finished(seven, folder, 7, 7));
    EXPECT_EQ(list->GetItemStatus(1), Done);
    EXPECT_THAT(Cells(1), ElementsAre(L"故事.txt", L".txt", L"00:03", L"100%", L"00:00", L"完成", L"删除"));
    EXPECT_EQ(Cells(0)[3], L"66%") << "the other job's row is untouched";

    // Repeated for a done row: the result is read again; a missing one gives 00:00, still done.
    ASSERT_TRUE(platform::RemoveTree(folder + "/audio.mp3"));
    // The repeated report finds audio.mp3 gone and shows 00:00, yet the row stays Done.
    list->UpdateItemStatus(Finished(seven, folder, 7, 7));
    EXPECT_EQ(Cells(1)[2], L"00:00");
    EXPECT_EQ(list->GetItemStatus(1), Done);
    EXPECT_THAT(Warnings(), IsEmpty());
}

// An empty list, a job path with no row and a count of 0 each log one warning and leave the row's
// cells and Converting state exactly as they were.
TEST_F(PlayListTest, StatusListsWithoutARowAreLoggedAndChangeNothing) {
    list->AddPlayFile(L"/t/a.txt");
    ASSERT_TRUE(list->SetItemConverting(0));
    const auto before = Cells(0);
    list->UpdateItemStatus({});
    list->UpdateItemStatus(Finished(L"/t/removed.txt", env.Root(), 2, 1));
    list->UpdateItemStatus(Finished(L"/t/a.txt", env.Root(), 0, 1));
    EXPECT_EQ(Cells(0), before);
    EXPECT_EQ(list->GetItemStatus(0), Converting);
    EXPECT_THAT(Warnings(),
                ElementsAre("CPlayListCtrl::UpdateItemStatus: UpdateItemStatus vctInfo is empty",
                            "CPlayListCtrl::UpdateItemStatus: UpdateItemStatus no found. /t/removed.txt",
                            "CPlayListCtrl::UpdateItemStatus: UpdateItemStatus bad count: 0"));
}

// Each case calls one method with a bad row and checks both its empty answer and its exact
// warning, in call order. SetItemConverting warns under GetItemStatus's tag because it reads the
// status first. Removing another list's row finds no index for it, -1, and reports under RemoveAt.
TEST_F(PlayListTest, OutOfRangeRowsAreLoggedAndAnsweredEmpty) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        list->AddPlayFile(AnsiToWide("/t/" + std::string(name)));
    CListTextElementUI* row = list->GetItemAt(0);
    CPlayListCtrl other;
    other.AddPlayFile(L"/t/other.txt");
    const struct {
        const char* name;
        std::function<bool()> answersEmpty;
        const char* warning;
    } cases[] = {
        {"file of row 3", [&] { return list->GetItemFile(3).empty(); },
         "CPlayListCtrl::GetItemFile: row not eq data size: row: 3, size: 3"},
        {"file of row -1", [&] { return list->GetItemFile(-1).empty(); },
         "CPlayListCtrl::GetItemFile: row not eq data size: row: -1, size: 3"},
        {"status of row 3", [&] { return list->GetItemStatus(3) == -1; },
         "CPlayListCtrl::GetItemStatus: GetItemStatus not exist: 3"},
        {"start of row -1", [&] { return !list->SetItemConverting(-1); },
         "CPlayListCtrl::GetItemStatus: GetItemStatus not exist: -1"},
        {"text of row 5",
         [&] { return list->GetItemText(row, 5, 0) == "unknown" && row->userData == "unknown"; },
         "CPlayListCtrl::GetItemText: row not eq data size: row: 5, size: 3"},
        {"removal of row 3", [&] { return !list->RemoveAt(3); },
         "CPlayListCtrl::RemoveAt: row not eq data size: row: 3, size: 3"},
        {"removal of another list's row", [&] { return !list->Remove(other.GetItemAt(0)); },
         "CPlayListCtrl::RemoveAt: row not eq data size: row: -1, size: 3"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_TRUE(c.answersEmpty()) << c.name;
        expected.push_back(c.warning);
    }
    // The order of the warnings must match the order of the cases, and neither list lost a row.
    EXPECT_THAT(Warnings(), ElementsAreArray(expected));
    EXPECT_EQ(list->GetCount(), 3);
    EXPECT_EQ(other.GetCount(), 1);
}

TEST_F(PlayListTest, HitTestFindsTheOperationAndDeleteCellsInWindowCoordinates) {
    list->AddPlayFile(L"/t/a.txt");
    list->AddPlayFile(L"/t/b.txt");
    CListTextElementUI* second = list->GetItemAt(1);
    // The list's rows start at (6, 65) in the window: 693 wide, header 24, rows 30 high. Column 5
    // spans x 539..618 and column 6 619..698; row 1 spans y 95..124; the text insets (2, 3, 4, 5)
    // leave x 541..614 and 621..694, y 98..119.
    const struct {
        int x, y;
        bool operation;
        bool inside;
    } points[] = {
        {541, 98, true, true},   {614, 119, true, true},   {540, 110, true, false},  {615, 110, true, false},
        {580, 97, true, false},  {580, 120, true, false},  {580, 110, false, false}, {621, 98, false, true},
        {694, 119, false, true}, {620, 110, false, false}, {695, 110, false, false}, {650, 110, true, false},
        {650, 80, false, false}, {575, 70, true, false},
    };
    // Both edges of each inset text rectangle count as inside, while one pixel beyond either side
    // does not. A point in one cell never passes the other cell's test, and points at y 80 and y
    // 70 lie outside row 1, so both tests miss.
    for (const auto& p : points)
        EXPECT_EQ(list->PtInItemColumn(second, p.x, p.y, p.operation), p.inside)
            << p.x << "," << p.y << (p.operation ? " operation" : " delete");
    // A null element answers false, and so does a control that is not a row even when the point
    // lies in its bounds.
    EXPECT_FALSE(list->PtInItemColumn(nullptr, 580, 110, true));
    EXPECT_FALSE(list->PtInItemColumn(window.FindControl("bar"), 580, 10, true)) << "not a row";
}

// Twenty rows overflow the list, so scrolling to the end moves the last row. The click points are
// in that row's own coordinates, and the operation point is the column rectangle's centre shifted
// by the row's offset inside the list.
TEST_F(PlayListTest, AClickedPointHitsTheCellItWasIn) {
    for (int i = 0; i < 20; ++i)
        list->AddPlayFile(L"/t/f" + std::to_wstring(i) + L".txt");
    ASSERT_TRUE(list->VerticalScrollBar()->isVisible());
    list->VerticalScrollBar()->setValue(list->VerticalScrollBar()->maximum());
    CListTextElementUI* last = list->GetItemAt(19);
    const QRect operation = list->ColumnRect(5);
    const struct {
        const char* name;
        QPoint point;  // in the row
        bool operation, remove;
    } clicks[] = {
        {"delete cell", QPoint(last->width() - 20, 15), false, true},
        {"operation cell", QPoint(operation.center().x() - last->mapTo(list, QPoint()).x(), 15), true, false},
        {"name cell", QPoint(20, 15), false, false},
    };
    for (const auto& c : clicks) {
        window.clicks.clear();
        // A real press and release reaches the row; exactly one itemclick must result, and its
        // ptMouse is what PtInItemColumn gets, so both tests must agree with the cell that was
        // clicked.
        QTest::mouseClick(last, Qt::LeftButton, {}, c.point);
        ASSERT_EQ(window.clicks.size(), 1u) << c.name;
        const TNotifyUI& msg = window.clicks.front();
        ASSERT_EQ(msg.pSender, last);
        EXPECT_EQ(list->PtInItemColumn(msg.pSender, msg.ptMouse.x(), msg.ptMouse.y(), true), c.operation)
            << c.name;
        EXPECT_EQ(list->PtInItemColumn(msg.pSender, msg.ptMouse.x(), msg.ptMouse.y(), false), c.remove)
            << c.name;
    }
}

// Only Converting rows gain a second per tick. The first tick reaches rows 1 to 3, then row 2
// finishes and row 3 fails, so the next 64 ticks bring only row 1 to 65 seconds, shown as 01:05.
// Restarting row 3 keeps its one second, and one more tick makes two.
TEST_F(PlayListTest, EveryTickCountsASecondForConvertingRowsOnly) {
    for (const char* name : {"idle.txt", "converting.txt", "done.txt", "failed.txt"})
        list->AddPlayFile(AnsiToWide("/t/" + std::string(name)));
    ASSERT_TRUE(list->SetItemConverting(1));
    ASSERT_TRUE(list->SetItemConverting(2));
    ASSERT_TRUE(list->SetItemConverting(3));
    list->TickElapsed();
    list->UpdateItemStatus(Finished(L"/t/done.txt", env.Root(), 1, 1));
    list->UpdateItemOutcome(L"/t/failed.txt", FailedOutcome(), {});
    ASSERT_EQ(list->GetItemStatus(3), Failed);
    for (int i = 0; i < 64; ++i)
        list->TickElapsed();
    EXPECT_EQ(Cells(0)[4], L"00:00");
    EXPECT_EQ(Cells(1)[4], L"01:05");
    EXPECT_EQ(Cells(2)[4], L"00:01") << "the time it took, kept once done";
    EXPECT_EQ(Cells(3)[4], L"00:01") << "a failed row's clock stops";

    ASSERT_TRUE(list->SetItemConverting(3));
    list->TickElapsed();
    EXPECT_EQ(Cells(3)[4], L"00:02") << "a retry goes on from the time already spent";
}

// Each case adds a row, starts it and applies one outcome along with c.finished finished pieces. A
// converting outcome shows piece progress, and 1 of 4 gives 25%. Joining replaces the percentage
// with its own label, and Complete reads the duration of audioFile. A failed outcome shows
// withAudio out of count, 1 of 3 giving 33% even with three finished pieces, plus the failed and
// retry labels. The tooltip is the engine line, then the reason.
TEST_F(PlayListTest, OutcomesShowProgressJoiningTheResultOrWhyItFailed) {
    const std::string folder = env.Root() + "/job";
    ASSERT_TRUE(platform::MakeDirs(folder));
    ASSERT_TRUE(testenv::MakeSineMp3(folder + "/audio.mp3", "3"));
    JobOutcome converting;
    converting.state = JobState::Converting;
    converting.engine = EngineKind::Local;
    converting.count = 4;
    JobOutcome joining = converting;
    joining.state = JobState::Joining;
    joining.withAudio = 4;
    JobOutcome complete = joining;
    complete.state = JobState::Complete;
    complete.audioFile = folder + "/audio.mp3";
    JobOutcome joinFailed = joining;
    joinFailed.state = JobState::Failed;
    joinFailed.joinError = "ffmpeg exited with status 1";
    joinFailed.engine = EngineKind::Cloud;
    const struct {
        const char* name;
        JobOutcome outcome;
        int finished;
        int status;
        std::wstring time, progress, operation;
        std::string reason;
        std::string tip;  // the engine first, then the reason
    } cases[] = {
        {"converting", converting, 1, Converting, L"", L"25%", L"识别中", "", "引擎：本机离线"},
        {"joining", joining, 4, Converting, L"", L"合并中", L"识别中", "", "引擎：本机离线"},
        {"complete", complete, 4, Done, L"00:03", L"100%", L"完成", "", "引擎：本机离线"},
        {"piece failed", FailedOutcome(), 3, Failed, L"失败", L"33%", L"重试",
         "1 个片段失败\n第 2 段：语音服务错误 503：synthesis back end error",
         "引擎：云端服务\n1 个片段失败\n第 2 段：语音服务错误 503：synthesis back end error"},
        {"join failed", joinFailed, 4, Failed, L"失败", L"100%", L"重试",
         "合并失败：ffmpeg exited with status 1", "引擎：云端服务\n合并失败：ffmpeg exited with status 1"},
    };
    for (const auto& c : cases) {
        const std::wstring path = AnsiToWide("/t/" + std::string(c.name) + ".txt");
        list->AddPlayFile(path);
        const int row = list->GetCount() - 1;
        ASSERT_TRUE(list->SetItemConverting(row));
        // The pieces come from the case's own path, so each report reaches only the row just
        // added.
        list->UpdateItemOutcome(path, c.outcome, Finished(path, folder, c.outcome.count, c.finished));
        EXPECT_EQ(list->GetItemStatus(row), c.status) << c.name;
        const auto cells = Cells(row);
        EXPECT_EQ(cells[2], c.time) << c.name;
        EXPECT_EQ(cells[3], c.progress) << c.name;
        EXPECT_EQ(cells[5], c.operation) << c.name;
        EXPECT_EQ(list->GetItemAt(row)->toolTip().toStdString(), c.tip) << c.name;
        EXPECT_EQ(WideToAnsi(list->GetItemFailReason(row)), c.reason) << c.name;
    }

    // A retry: converting again, the reason and the engine gone until the manager names it again;
    // progress kept until the next report.
    ASSERT_TRUE(list->SetItemConverting(3));
    EXPECT_THAT(Cells(3),
                ElementsAre(L"piece failed.txt", L".txt", L"", L"33%", L"00:00", L"识别中", L"删除"));
    EXPECT_TRUE(list->GetItemAt(3)->toolTip().isEmpty());
    EXPECT_FALSE(list->SetItemConverting(2)) << "a done row is not started again";

    // A job the manager no longer knows, or a path without a row, changes nothing.
    const auto before = Cells(0);
    // A default outcome for a known path changes nothing and logs nothing; only the path without a
    // row produces a warning.
    list->UpdateItemOutcome(L"/t/converting.txt", JobOutcome{}, {});
    list->UpdateItemOutcome(L"/t/removed.txt", FailedOutcome(), {});
    EXPECT_EQ(Cells(0), before);
    EXPECT_THAT(Warnings(), ElementsAre("CPlayListCtrl::UpdateItemOutcome: no row for /t/removed.txt"));
}

// A piece with code -1 and a failure fails the row at once, even though every piece is finished.
// Progress counts the two good pieces of three, 66%, and the reason numbers the piece from 1.
TEST_F(PlayListTest, FinishedPiecesWithAFailureFailTheRowInsteadOfFinishingIt) {
    list->AddPlayFile(L"/t/a.txt");
    ASSERT_TRUE(list->SetItemConverting(0));
    PieceList pieces = Finished(L"/t/a.txt", env.Root(), 3, 3);
    auto failed = std::make_shared<AudioPiece>(*pieces[1]);
    failed->code = -1;
    failed->failure = SynthesisFailure::Service(503, "busy");
    pieces[1] = failed;
    list->UpdateItemStatus(pieces);
    EXPECT_EQ(list->GetItemStatus(0), Failed);
    EXPECT_THAT(Cells(0), ElementsAre(L"a.txt", L".txt", L"失败", L"66%", L"00:00", L"重试", L"删除"));
    EXPECT_EQ(list->GetItemAt(0)->toolTip(), "1 个片段失败\n第 2 段：语音服务错误 503：busy");
}

// SetItemEngine writes the tooltip's first line as soon as the row starts, and a failure from
// pieces appends its reason below. A real QHelpEvent checks that hovering shows the same text. A
// new start clears it, and an unknown row is ignored.
TEST_F(PlayListTest, TheEngineNamedAtTheStartLeadsTheHoverTextUntilTheNextStart) {
    list->AddPlayFile(L"/t/a.txt");
    ASSERT_TRUE(list->SetItemConverting(0));
    list->SetItemEngine(0, EngineKind::Local);
    EXPECT_EQ(list->GetItemAt(0)->toolTip(), "引擎：本机离线") << "before any piece is done";

    // Pieces do not tell their engine: the named one stays, the reason follows it.
    PieceList pieces = Finished(L"/t/a.txt", env.Root(), 2, 2);
    auto failed = std::make_shared<AudioPiece>(*pieces[0]);
    failed->code = -1;
    failed->failure = SynthesisFailure::Service(503, "busy");
    pieces[0] = failed;
    list->UpdateItemStatus(pieces);
    ASSERT_EQ(list->GetItemStatus(0), Failed);
    CListTextElementUI* row = list->GetItemAt(0);
    // The event carries both the local point and its global position, as a real hover would, so
    // the tooltip is shown through the normal path.
    QHelpEvent hover(QEvent::ToolTip, QPoint(20, 10), row->mapToGlobal(QPoint(20, 10)));
    QApplication::sendEvent(row, &hover);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), "引擎：本机离线\n1 个片段失败\n第 1 段：语音服务错误 503：busy");
    QToolTip::hideText();

    ASSERT_TRUE(list->SetItemConverting(0));
    EXPECT_TRUE(row->toolTip().isEmpty()) << "a new start may use another engine";
    list->SetItemEngine(5, EngineKind::Cloud);  // no such row: nothing happens
}

// SetItemFailed works only on a Converting row. No piece has reported, so progress shows 0%, and
// with no engine named the tooltip is the reason alone.
TEST_F(PlayListTest, ARefusedStartFailsTheRowWithTheReasonShownOnHover) {
    list->AddPlayFile(L"/t/empty.txt");
    EXPECT_FALSE(list->SetItemFailed(0, L"idle")) << "only a row being started";
    ASSERT_TRUE(list->SetItemConverting(0));
    ASSERT_TRUE(list->SetItemFailed(0, L"无法转换 empty.txt：文件是空的"));
    EXPECT_EQ(list->GetItemStatus(0), Failed);
    EXPECT_THAT(Cells(0), ElementsAre(L"empty.txt", L".txt", L"失败", L"0%", L"00:00", L"重试", L"删除"));

    CListTextElementUI* row = list->GetItemAt(0);
    QHelpEvent hover(QEvent::ToolTip, QPoint(20, 10), row->mapToGlobal(QPoint(20, 10)));
    QApplication::sendEvent(row, &hover);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), "无法转换 empty.txt：文件是空的");
    QToolTip::hideText();
}

// Rows as a new run finds them.
std::vector<std::pair<std::string, bool>> Kept(const PlayListStore& store) {
    std::vector<std::pair<std::string, bool>> rows;
    // A second store on the same rows file and text folder loads what was written, so this shows
    // what a new run finds rather than anything held in memory by store.
    for (const auto& row : PlayListStore(store.RowsFile(), store.TextFolder()).Load())
        rows.emplace_back(row.path, row.typed);
    return rows;
}

// With a store, typed texts go to the store's text folder, numbered from 1, and each add is saved
// in order while the repeated chosen path is not. Removing a typed row deletes its file, but a
// chosen file stays. RemoveAll empties the saved rows and deletes the typed files that remain.
TEST_F(PlayListTest, WithAStoreEveryAddAndDeleteIsKeptAndTypedTextsGoWithTheirRows) {
    PlayListStore store(env.DataDir() + "/playlist.json", env.DataDir() + "/Texts");
    list->SetStore(&store);
    const std::wstring chosen = TextFile("chosen.txt");
    const std::string path = WideToAnsi(chosen);
    const std::string first = store.TextFolder() + "/文本1.txt";
    const std::string second = store.TextFolder() + "/文本2.txt";
    const std::wstring dropped = TextFile("dropped.txt");
    const std::wstring picked = TextFile("picked.txt");
    list->AddPlayFile(chosen);
    EXPECT_EQ(list->AddPlayText(L"第一"), 1);
    EXPECT_EQ(list->AddPlayText(L"second"), 2);
    list->AddPlayFile(chosen);
    ASSERT_TRUE(list->AddDroppedFiles({QString::fromStdWString(dropped)}));
    list->SelectPlayFiles([&](QWidget*) { return std::vector<std::wstring>{picked}; });
    EXPECT_THAT(Kept(store),
                ElementsAre(std::pair{path, false}, std::pair{first, true}, std::pair{second, true},
                            std::pair{WideToAnsi(dropped), false}, std::pair{WideToAnsi(picked), false}));
    // Row 4 is removed before row 3 so that the lower index still names the same row.
    ASSERT_TRUE(list->RemoveAt(4));
    ASSERT_TRUE(list->RemoveAt(3));
    EXPECT_EQ(ReadFile(first), "第一") << "in the store's folder";
    EXPECT_FALSE(testenv::Exists(WorkFile(1))) << "not in the work folder, which goes at exit";

    ASSERT_TRUE(list->RemoveAt(1));
    EXPECT_FALSE(testenv::Exists(first));
    ASSERT_TRUE(list->RemoveAt(0));
    EXPECT_TRUE(testenv::Exists(path)) << "a chosen file is the user's";
    EXPECT_THAT(Kept(store), ElementsAre(std::pair{second, true}));

    list->AddPlayFile(chosen);
    list->RemoveAll();
    EXPECT_THAT(Kept(store), IsEmpty());
    EXPECT_FALSE(testenv::Exists(second));
    EXPECT_TRUE(testenv::Exists(path));
    EXPECT_THAT(Warnings(), IsEmpty());
}

// Restoring turns Done, Converting, Failed and Idle rows alike into Idle rows without tooltips.
// Rows whose file has gone come back Failed, with a reason naming the path. The typed-text counter
// resumes after the highest number that came back, 3 here, whether or not that file still exists.
TEST_F(PlayListTest, RestoredRowsAreIdleOrFailedWhenTheirFileIsGoneAndTypedTextsCountOn) {
    PlayListStore store(env.DataDir() + "/playlist.json", env.DataDir() + "/Texts");
    list->SetStore(&store);
    const std::wstring done = TextFile("done.txt");
    const std::wstring failed = TextFile("failed.txt");
    const std::wstring gone = TextFile("gone.txt");
    list->AddPlayFile(done);
    list->AddPlayText(L"converting");
    list->AddPlayFile(failed);
    list->AddPlayText(L"idle");
    list->AddPlayFile(gone);
    list->AddPlayText(L"its file goes");
    ASSERT_TRUE(list->SetItemConverting(0));
    list->TickElapsed();
    list->UpdateItemStatus(Finished(done, env.Root(), 1, 1));
    ASSERT_TRUE(list->SetItemConverting(1));
    ASSERT_TRUE(list->SetItemConverting(2));
    list->UpdateItemOutcome(failed, FailedOutcome(), {});
    ASSERT_EQ(list->GetItemStatus(0), Done);
    ASSERT_EQ(list->GetItemStatus(2), Failed);
    // The third typed text is in the store's folder, not the work folder, so its path comes from
    // TextFolder.
    const std::wstring goneText = AnsiToWide(store.TextFolder() + "/文本3.txt");
    ASSERT_TRUE(platform::RemoveTree(WideToAnsi(gone)));
    ASSERT_TRUE(platform::RemoveTree(WideToAnsi(goneText)));

    CPlayListCtrl restored;
    restored.SetStore(&store);
    // All six saved rows come back, including the two whose files were removed.
    ASSERT_EQ(restored.RestoreRows(), 6);
    const std::vector<std::wstring> names = {L"done.txt",  L"文本1.txt", L"failed.txt",
                                             L"文本2.txt", L"gone.txt",  L"文本3.txt"};
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(restored.GetItemStatus(row), Idle) << row;
        EXPECT_THAT(Cells(restored, row),
                    ElementsAre(names[row], L".txt", L"", L"0", L"00:00", L"开始", L"删除"));
        EXPECT_TRUE(restored.GetItemAt(row)->toolTip().isEmpty()) << row;
    }
    for (const auto& [row, path] : {std::pair{4, gone}, std::pair{5, goneText}}) {
        EXPECT_EQ(restored.GetItemStatus(row), Failed) << row;
        EXPECT_THAT(Cells(restored, row),
                    ElementsAre(names[row], L".txt", L"失败", L"0%", L"00:00", L"重试", L"删除"));
        EXPECT_EQ(restored.GetItemFailReason(row), L"文件已不存在：" + path);
        EXPECT_EQ(restored.GetItemAt(row)->toolTip().toStdWString(), L"文件已不存在：" + path);
    }
    EXPECT_EQ(restored.AddPlayText(L"new"), 6);
    EXPECT_EQ(restored.GetItemFile(6), AnsiToWide(store.TextFolder() + "/文本4.txt"))
        << "after the highest that came back, its file gone or not";
    // Removing a restored typed row deletes its file, just as for a row typed in this run.
    ASSERT_TRUE(restored.RemoveAt(1));
    EXPECT_FALSE(testenv::Exists(store.TextFolder() + "/文本1.txt"))
        << "a restored typed text is still the row's";

    // A text left in the folder without its row is not written over either.
    WriteFile(store.TextFolder() + "/文本9.txt", "stray");
    CPlayListCtrl again;
    again.SetStore(&store);
    // The stray file numbered 9 pushes the next number to 10, so the counter also skips numbers
    // already taken in the folder and existing text is never overwritten.
    ASSERT_EQ(again.RestoreRows(), 6);
    EXPECT_EQ(again.AddPlayText(L"newer"), 6);
    EXPECT_EQ(again.GetItemFile(6), AnsiToWide(store.TextFolder() + "/文本10.txt"));
    EXPECT_EQ(ReadFile(store.TextFolder() + "/文本9.txt"), "stray");
    EXPECT_THAT(Warnings(), IsEmpty());
}

}  // namespace
