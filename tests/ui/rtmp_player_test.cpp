/*
 * Drives the whole main window, RtmpPlayer, through clicks, keys, drops and close requests, with a
 * fake speech service and a temporary data folder. MainWindowTest writes a config.ini that points
 * the cloud engine at that service, installs a canned picker and a desktop opener that only
 * records paths, builds the window, and tears everything down in reverse. Tests read results from
 * the play list's cells, statuses and tooltips, from visible message boxes, from the log and from
 * files on disk. Holding the service keeps a request open so the Converting state can be seen.
 * Further fixtures cover a first start with no configuration, each outside close request, and
 * forced updates served from a loopback server.
 */
#include "ui/rtmp_player.h"

#include "books/zip_fixture.h"

#include "app/data.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text_convert.h"
#include "maintenance/update_checker.h"
#include "playlist/play_list_ctrl.h"
#include "skinui/skin_controls.h"
#include "skinui/skin_resources.h"
#include "speech/audio_convert.h"
#include "speech/speech_client.h"
#include "support/loopback_server.h"
#include "support/media_info.h"
#include "support/speech_server.h"
#include "support/test_env.h"
#include "ui/about_app_dlg.h"
#include "ui/desktop_opener.h"
#include "ui/file_pickers.h"
#include "ui/message_wnd.h"
#include "ui/settings_dlg.h"
#include "ui/skin_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QApplication>
#include <QCloseEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QPainter>
#include <QPdfWriter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QWindow>

#include <sys/stat.h>

#include <functional>
#include <ostream>

namespace {

using testenv::ReadFile;
using testenv::WriteFile;
using ::testing::HasSubstr;

// A folder picker that answers what the test says.
class CannedPicker : public FilePicker {
public:
    // Returns the preset list whatever is asked, so clicking btnAdd adds exactly these files.
    QStringList PickFiles(QWidget*, const QString&, const QString&, const QString&, bool) override {
        return files;
    }
    // Records every title it is asked with. An empty `titles` therefore proves the save button
    // never asked for a folder.
    QString PickFolder(QWidget*, const QString& title) override {
        titles << title;
        return folder;
    }
    QStringList files;
    QString folder;
    QStringList titles;
};

// Two pieces: a long first one, then one with the marker the service is told to fail.
std::string TwoPieces() {
    // Repeats a 21-byte sentence until the text reaches at least 980 bytes, which here is 47
    // copies or 987 bytes. A newline and the marker sentence come after it. The tests rely on this
    // text being cut into two pieces with the marker alone in the second, which shows in the "50%"
    // and "第 2 段" checks.
    std::string text;
    while (text.size() < 980)
        text += "Alpha bravo charlie. ";
    return text + "\nXYZZY second piece.";
}

// Every test gets its own temporary environment, its own fake speech service and a new window.
class MainWindowTest : public testenv::TempEnvTest {
protected:
    // The order matters: the data folder and config.ini must be in place, and the hooks installed,
    // before RtmpPlayer is created, because the window reads its settings and uses the picker and
    // opener from then on.
    MainWindowTest() {
        PubUtils::GetDataDir();
        // The fastest pace: a piece that fails every time needs ten starts before its text fails.
        WriteFile(env.DataDir() + "/config.ini",
                  "[Parlatto]\nEngine=cloud\nRequestsPerSecond=20\nTokenUrl=" + server.TokenUrl() +
                      "\nSynthesisUrl=" + server.SynthesisUrl() + "\n");
        // The logger is reopened so that the tests can read this environment's Parlatto.log from
        // env.DataDir().
        Logger::ReopenGlobalForTesting();
        // Cleared so a token from an earlier test's service is not reused, and this test's first
        // synthesis asks this test's token URL.
        SpeechClient::ClearTokenCacheForTesting();
        UseSkinFolder();
        // Collects every complaint the skin loader reports. The typed-text and scroll bar tests
        // expect none.
        SkinResources::Instance().SetDiagnosticHook(
            [this](const std::wstring& text) { diagnostics << QString::fromStdWString(text); });
        SetFilePickerForTesting(&picker);
        SetDesktopOpenerForTesting([this](const QUrl& url) { opened << url.toLocalFile(); });
        // Create sizes the window to 800 by 600, which the first test checks. `list` is cached
        // because every test reads rows through it.
        window = new RtmpPlayer;
        window->Create(nullptr, 0, 0, 0, 800, 600);
        list = window->PlayList();
    }
    // Message boxes are top-level widgets of their own, so they are deleted before the window.
    // CData's main window handle is reset so it never points at the deleted window, then the seams
    // and the skin cache are cleared for the next test.
    ~MainWindowTest() override {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<CMessageWnd*>(w))
                delete w;
        delete window;
        CData::Instance().SetMainWindow(platform::WindowHandle::Null);
        SetFilePickerForTesting(nullptr);
        SetDesktopOpenerForTesting(nullptr);
        SkinResources::Instance().Clear();
        SkinResources::Instance().SetDiagnosticHook(nullptr);
    }

    void Click(const char* name) { QTest::mouseClick(window->FindControl(name), Qt::LeftButton); }
    // A press on a row's cell, as a person clicks it.
    void ClickCell(int row, int column) {
        // The ASSERT returns early from this void helper if the row does not exist.
        CListTextElementUI* element = list->GetItemAt(row);
        ASSERT_NE(element, nullptr);
        // The x position comes from the centre of the column's header rectangle in list
        // coordinates, mapped into the row widget. The y position is half the row's height, so the
        // click lands inside that column of that row.
        const QRect header = list->ColumnRect(column);
        const QPoint inList(header.center().x(), 0);
        const QPoint local(element->mapFrom(list, inList).x(), element->height() / 2);
        QTest::mouseClick(element, Qt::LeftButton, {}, local);
    }
    QString Cell(int row, int column) { return list->GetItemText(list->GetItemAt(row), row, column); }
    // Polls for up to 60 seconds while Qt keeps processing events, so results coming back from the
    // conversion can update the row in the meantime.
    bool WaitForStatus(int row, int status) {
        return QTest::qWaitFor([&] { return list->GetItemStatus(row) == status; }, 60000);
    }
    // Only visible message boxes count. This is why hiding boxes is enough to start a new count,
    // and the destructor still deletes the hidden ones.
    QStringList Boxes() {
        QStringList texts;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<CMessageWnd*>(w); box && box->isVisible())
                texts << box->Find<CTextUI>("MainTxtLab")->GetText();
        return texts;
    }
    // Writes the file under the temporary root and returns its path. Calling it again with the
    // same name rewrites the file, which tests use to fix a file before a retry.
    std::string Text(const std::string& name, const std::string& content) {
        WriteFile(env.Root() + "/" + name, content);
        return env.Root() + "/" + name;
    }
    // Ticks the manager as the window's timer does, only faster: a piece that fails every time
    // needs ten starts before its text fails.
    bool WaitTicking(const std::function<bool()>& done) {
        return QTest::qWaitFor(
            [&] {
                // Converter() is null once the window has closed, so the tick is skipped then and
                // only `done` is checked.
                if (CAudioConvert* convert = window->Converter())
                    convert->StartNextTask();
                return done();
            },
            60000);
    }
    bool WaitForStatusTicking(int row, int status) {
        return WaitTicking([&] { return list->GetItemStatus(row) == status; });
    }
    // Boxes are hidden rather than deleted, so the destructor can still find and delete them.
    void HideBoxes() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<CMessageWnd*>(w))
                w->hide();
    }
    // Ends the run the close button's way and starts a new window on the same data folder.
    void Restart() {
        // The close button's route is used, and the wait for a dead handle lets that route finish
        // before the window is deleted. The new window then reads the same data folder, including
        // the stored rows.
        Click("btnClose");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !platform::IsLiveWindow(window->Handle()); }));
        delete window;
        window = new RtmpPlayer;
        window->Create(nullptr, 0, 0, 0, 800, 600);
        list = window->PlayList();
    }
    std::vector<QString> Names() {
        std::vector<QString> names;
        for (int row = 0; row < list->GetCount(); ++row)
            names.push_back(Cell(row, 0));
        return names;
    }
    // Typed texts are kept here under names like 文本1.txt, apart from the work folder.
    std::string TextsFolder() const { return env.DataDir() + "/Texts"; }

    // Members are built before the constructor body runs, so the service's token and synthesis
    // URLs exist when config.ini is written.
    testenv::SpeechServer server;
    CannedPicker picker;
    QStringList opened;
    QStringList diagnostics;
    // Owned by the fixture: deleted in the destructor and replaced by Restart.
    RtmpPlayer* window = nullptr;
    CPlayListCtrl* list = nullptr;
};

// A typed text becomes a row named 文本1.txt. Once it is Done, column 3 shows 100%, the operation
// cell shows 完成, and column 2 holds a real duration rather than 00:00 or nothing.
TEST_F(MainWindowTest, TypedTextBecomesARowThatFinishesWithADuration) {
    EXPECT_TRUE(diagnostics.isEmpty()) << diagnostics.join("").toStdString();
    EXPECT_EQ(window->size(), QSize(800, 600));
    window->Find<CRichEditUI>("edtText")->SetText("你好，世界。Hello world.");
    Click("btnStart");
    ASSERT_EQ(list->GetCount(), 1);
    EXPECT_EQ(Cell(0, 0), "文本1.txt");
    ASSERT_TRUE(WaitForStatus(0, Done));
    EXPECT_EQ(Cell(0, 3), "100%");
    EXPECT_EQ(Cell(0, 5), "完成");
    EXPECT_NE(Cell(0, 2), "00:00");
    EXPECT_NE(Cell(0, 2), "");
}

// Row 1 is finished on its own first. Holding the service then keeps the next requests open, so
// straight after btnStartAll the Idle rows 0 and 2 are seen Converting while row 1 stays Done.
TEST_F(MainWindowTest, ConvertAllStartsOnlyIdleRows) {
    picker.files = {QString::fromStdString(Text("a.txt", "Alpha.")),
                    QString::fromStdString(Text("b.txt", "Bravo.")),
                    QString::fromStdString(Text("c.txt", "Charlie."))};
    Click("btnAdd");
    ASSERT_EQ(list->GetCount(), 3);
    ClickCell(1, 5);  // the operation cell starts row 1
    ASSERT_TRUE(WaitForStatus(1, Done));
    server.Hold();
    Click("btnStartAll");
    EXPECT_EQ(list->GetItemStatus(0), Converting);
    EXPECT_EQ(list->GetItemStatus(1), Done);
    EXPECT_EQ(list->GetItemStatus(2), Converting);
    ClickCell(1, 5);
    EXPECT_EQ(list->GetItemStatus(1), Done) << "the operation cell of a Done row does nothing";
    server.Release();
    ASSERT_TRUE(WaitForStatus(0, Done));
    ASSERT_TRUE(WaitForStatus(2, Done));
}

// Column 6 is the delete cell. With the service held, the first row stays Converting, so its
// delete is refused with a box while the Idle second row goes. After release the Done row can be
// deleted too.
TEST_F(MainWindowTest, DeletingAConvertingRowIsRefusedWithAMessage) {
    picker.files = {QString::fromStdString(Text("a.txt", "Alpha.")),
                    QString::fromStdString(Text("b.txt", "Bravo."))};
    Click("btnAdd");
    server.Hold();
    Click("btnStart");
    ASSERT_EQ(list->GetItemStatus(0), Converting);
    ClickCell(0, 6);
    EXPECT_EQ(list->GetCount(), 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Boxes() == QStringList{"当前文件正在识别中，无法删除!"}; }));
    ClickCell(1, 6);
    EXPECT_EQ(list->GetCount(), 1) << "an Idle row goes";
    server.Release();
    ASSERT_TRUE(WaitForStatus(0, Done));
    ClickCell(0, 6);
    EXPECT_EQ(list->GetCount(), 0) << "a Done row goes";
}

// An empty file fails at once when the start is clicked, with no wait for the service. The single
// box names the file and the reason, and the row's tooltip repeats the box text. A second btnStart
// leaves the failed row alone and opens no second box.
TEST_F(MainWindowTest, RefusedTextBecomesAFailedRowAndTheUserIsTold) {
    picker.files = {QString::fromStdString(Text("empty.txt", ""))};
    Click("btnAdd");
    Click("btnStart");
    EXPECT_EQ(list->GetItemStatus(0), Failed);
    EXPECT_EQ(Cell(0, 2), "失败");
    EXPECT_EQ(Cell(0, 5), "重试");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Boxes().size() == 1; }));
    EXPECT_THAT(Boxes()[0].toStdString(), HasSubstr("empty.txt"));
    EXPECT_THAT(Boxes()[0].toStdString(), HasSubstr("文件是空的"));
    EXPECT_EQ(list->GetItemAt(0)->toolTip(), Boxes()[0]) << "the row says why on hover";

    Click("btnStart");
    QTest::qWait(100);
    EXPECT_EQ(Boxes().size(), 1) << "生成语音 does not pick the failed row again";
    EXPECT_EQ(list->GetCount(), 1);
}

// Both empty files fail during one btnStartAll, yet only one box stays visible, and it is the
// second file's. Retrying the first row reads the rewritten file, so it converts while the other
// row stays Failed.
TEST_F(MainWindowTest, OneRefusalBoxAtATimeAndARetryReadsTheFixedFileAgain) {
    picker.files = {QString::fromStdString(Text("first.txt", "")),
                    QString::fromStdString(Text("second.txt", ""))};
    Click("btnAdd");
    Click("btnStartAll");
    EXPECT_EQ(list->GetItemStatus(0), Failed);
    EXPECT_EQ(list->GetItemStatus(1), Failed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Boxes().size() == 1 && Boxes()[0].contains("second.txt"); }))
        << Boxes().join("|").toStdString();
    QTest::qWait(100);
    EXPECT_EQ(Boxes().size(), 1) << Boxes().join("|").toStdString();

    Text("first.txt", "Fixed now.");
    ClickCell(0, 5);
    EXPECT_EQ(list->GetItemStatus(0), Converting);
    EXPECT_EQ(Cell(0, 5), "识别中");
    ASSERT_TRUE(WaitForStatus(0, Done));
    EXPECT_EQ(list->GetItemStatus(1), Failed);
}

// The service is told to fail ten requests that contain the marker, which is as many as the
// piece's starts allow, so the row ends Failed with one of its two pieces done. The retry sends
// only the failed piece: one more request in total, the eleventh with the marker, and the service
// now answers it. The tooltip drops the reason but keeps the engine line.
TEST_F(MainWindowTest, AFailedRowShowsWhyAndItsRetrySendsOnlyTheFailedPieces) {
    server.Fail("XYZZY", 10);
    picker.files = {QString::fromStdString(Text("story.txt", TwoPieces()))};
    Click("btnAdd");
    ClickCell(0, 5);
    ASSERT_TRUE(WaitForStatusTicking(0, Failed)) << Cell(0, 3).toStdString();
    EXPECT_EQ(Cell(0, 2), "失败");
    EXPECT_EQ(Cell(0, 3), "50%") << "the share of pieces that have audio";
    EXPECT_EQ(Cell(0, 5), "重试");
    const std::string why = list->GetItemAt(0)->toolTip().toStdString();
    EXPECT_THAT(why, ::testing::StartsWith("引擎：云端服务\n"));
    EXPECT_THAT(why, HasSubstr("第 2 段"));
    EXPECT_THAT(why, HasSubstr("503"));
    EXPECT_THAT(why, HasSubstr("synthesis back end error"));
    EXPECT_EQ(server.MatchingRequests("XYZZY"), 10);
    QTest::mouseDClick(list->GetItemAt(0), Qt::LeftButton, {}, QPoint(20, 5));
    EXPECT_TRUE(opened.isEmpty()) << "a failed row has nothing to play";

    const long before = server.Stats().synthesisRequests;
    ClickCell(0, 5);
    EXPECT_EQ(list->GetItemStatus(0), Converting);
    EXPECT_EQ(Cell(0, 5), "识别中");
    EXPECT_EQ(Cell(0, 2), "");
    ASSERT_TRUE(WaitForStatusTicking(0, Done));
    EXPECT_EQ(server.MatchingRequests("XYZZY"), 11);
    EXPECT_EQ(server.Stats().synthesisRequests, before + 1) << "the piece with audio is not sent again";
    EXPECT_EQ(Cell(0, 3), "100%");
    EXPECT_EQ(Cell(0, 5), "完成");
    EXPECT_NE(Cell(0, 2), "00:00");
    EXPECT_EQ(list->GetItemAt(0)->toolTip(), "引擎：云端服务") << "the reason is gone, the engine stays";
}

// btnStart passes over the failed row and turns the new typed text into a second row. Only
// btnStartAll picks the failed row up again, adding one request that contains the marker.
TEST_F(MainWindowTest, ConvertOnePassesOverAFailedRowAndConvertAllRetriesIt) {
    server.Fail("XYZZY", 10);
    auto* edit = window->Find<CRichEditUI>("edtText");
    edit->SetText("XYZZY first.");
    Click("btnStart");
    ASSERT_TRUE(WaitForStatusTicking(0, Failed));

    edit->SetText("Second.");
    Click("btnStart");
    ASSERT_EQ(list->GetCount(), 2) << "the typed text is a new row";
    EXPECT_EQ(Cell(1, 0), "文本2.txt");
    EXPECT_EQ(list->GetItemStatus(0), Failed);
    ASSERT_TRUE(WaitForStatusTicking(1, Done));
    EXPECT_EQ(server.MatchingRequests("XYZZY"), 10);

    Click("btnStartAll");
    EXPECT_EQ(list->GetItemStatus(0), Converting);
    ASSERT_TRUE(WaitForStatusTicking(0, Done));
    EXPECT_EQ(server.MatchingRequests("XYZZY"), 11);
}

// With no results the save button shows a box and never opens the folder picker. Then two texts
// with the same file name, from different folders, must both be saved, the second as "story
// (2).mp3".
TEST_F(MainWindowTest, SavingCopiesEveryDoneResultUnderItsName) {
    Click("btnSave");
    EXPECT_TRUE(QTest::qWaitFor([&] { return Boxes() == QStringList{"暂无需要保存的内容!"}; }));
    EXPECT_TRUE(picker.titles.isEmpty()) << "no folder picker without results";
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<CMessageWnd*>(w))
            w->hide();

    ::mkdir((env.Root() + "/one").c_str(), 0700);
    ::mkdir((env.Root() + "/two").c_str(), 0700);
    ::mkdir((env.Root() + "/saved").c_str(), 0700);
    picker.files = {QString::fromStdString(Text("one/story.txt", "First story.")),
                    QString::fromStdString(Text("two/story.txt", "Second story."))};
    Click("btnAdd");
    Click("btnStartAll");
    ASSERT_TRUE(WaitForStatus(0, Done));
    ASSERT_TRUE(WaitForStatus(1, Done));
    picker.folder = QString::fromStdString(env.Root() + "/saved");
    Click("btnSave");
    EXPECT_EQ(picker.titles, QStringList{"选择保存目录"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return Boxes() == QStringList{"成功保存 2 个结果"}; }))
        << Boxes().join("|").toStdString();
    EXPECT_TRUE(testenv::Exists(env.Root() + "/saved/story.mp3"));
    EXPECT_TRUE(testenv::Exists(env.Root() + "/saved/story (2).mp3")) << "two texts of one name";
}

// Appending to config.ini turns on chapter files and subtitles before the conversion starts. An
// existing book.srt is left untouched and the new subtitles go to "book (2).srt". The lyrics file
// and a folder of numbered chapter files, named from the chapter headings, are written next to the
// audio.
TEST_F(MainWindowTest, SavingTakesTheSubtitlesAndTheChapterFilesAlong) {
    WriteFile(env.DataDir() + "/config.ini",
              ReadFile(env.DataDir() + "/config.ini") + "ChapterFiles=1\nSubtitles=1\n");
    ::mkdir((env.Root() + "/saved").c_str(), 0700);
    WriteFile(env.Root() + "/saved/book.srt", "someone else's");
    picker.files = {QString::fromStdString(Text("book.txt", "第一章 起\n第一句。\n第二章 承\n第二句。\n"))};
    Click("btnAdd");
    Click("btnStartAll");
    ASSERT_TRUE(WaitForStatus(0, Done));
    picker.folder = QString::fromStdString(env.Root() + "/saved");
    Click("btnSave");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Boxes() == QStringList{"成功保存 1 个结果"}; }));
    const std::string saved = env.Root() + "/saved/";
    EXPECT_TRUE(testenv::Exists(saved + "book.mp3"));
    EXPECT_EQ(ReadFile(saved + "book.srt"), "someone else's") << "never replaced";
    EXPECT_THAT(ReadFile(saved + "book (2).srt"), HasSubstr("\n第二句。\n"));
    EXPECT_THAT(ReadFile(saved + "book.lrc"), HasSubstr("]第一章 起\n"));
    EXPECT_TRUE(testenv::Exists(saved + "book/001 第一章 起.mp3"));
    EXPECT_TRUE(testenv::Exists(saved + "book/002 第二章 承.mp3"));
}

// A failed row counts as unsaved. When nothing can be copied, no folder is asked for. Saving the
// same Done row again gives x.mp3, then "x (2).mp3", then "x (3).mp3". The unchanged inode shows
// that x.mp3 was never rewritten or replaced, and the log shows no copy error.
TEST_F(MainWindowTest, SavingNeverReplacesAResultAndCountsFailedRowsAsUnsaved) {
    server.Fail("XYZZY", 10);
    picker.files = {QString::fromStdString(Text("bad.txt", "XYZZY never."))};
    Click("btnAdd");
    Click("btnStart");
    ASSERT_TRUE(WaitForStatusTicking(0, Failed));
    Click("btnSave");
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return Boxes() == QStringList{"成功保存 0 个结果，1 个失败的未保存"};
    })) << Boxes().join("|").toStdString();
    EXPECT_TRUE(picker.titles.isEmpty()) << "nothing to copy, no folder to pick";
    HideBoxes();

    const std::string saved = env.Root() + "/saved";
    ::mkdir(saved.c_str(), 0700);
    picker.folder = QString::fromStdString(saved);
    picker.files = {QString::fromStdString(Text("x.txt", "Ex marks the spot."))};
    Click("btnAdd");
    Click("btnStart");
    ASSERT_TRUE(WaitForStatus(1, Done));
    for (const char* name : {"x.mp3", "x (2).mp3"}) {
        Click("btnSave");
        EXPECT_TRUE(QTest::qWaitFor([&] {
            return Boxes() == QStringList{"成功保存 1 个结果，1 个失败的未保存"};
        })) << Boxes().join("|").toStdString();
        HideBoxes();
        EXPECT_TRUE(testenv::Exists(saved + "/" + name)) << name;
    }
    struct stat first {};
    ASSERT_EQ(::stat((saved + "/x.mp3").c_str(), &first), 0);
    Click("btnSave");
    ASSERT_TRUE(testenv::Exists(saved + "/x (3).mp3"));
    struct stat again {};
    ASSERT_EQ(::stat((saved + "/x.mp3").c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, first.st_ino) << "the first copy stays the file it was";
    const std::string log = ReadFile(env.DataDir() + "/Parlatto.log");
    EXPECT_THAT(log, ::testing::Not(HasSubstr("cannot copy")));
}

// Of the four key presses only Ctrl+Shift+L opens the data folder. Choosing optAudio3 is written
// to config.ini at once and unselects optAudio1.
TEST_F(MainWindowTest, CtrlShiftLOpensTheDataFolderAndVoicesAreStored) {
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : window;
    QTest::keyClick(focus, Qt::Key_L);
    QTest::keyClick(focus, Qt::Key_L, Qt::ControlModifier);
    QTest::keyClick(focus, Qt::Key_L, Qt::ShiftModifier);
    EXPECT_TRUE(opened.isEmpty());
    QTest::keyClick(focus, Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(opened, QStringList{QString::fromStdString(env.DataDir())});

    Click("optAudio3");
    EXPECT_THAT(ReadFile(env.DataDir() + "/config.ini"), HasSubstr("AudioType=3"));
    EXPECT_TRUE(window->Find<COptionUI>("optAudio3")->IsSelected());
    EXPECT_FALSE(window->Find<COptionUI>("optAudio1")->IsSelected());
}

// The button must show the state it would switch to, whichever way the window changed. The test
// uses three ways: the button, a double-click on an empty spot of the title bar, and a
// window-state change as the window manager would make it. Minimising must leave the window
// visible.
TEST_F(MainWindowTest, TheMaximiseButtonOffersTheOtherStateWhoeverChangedIt) {
    auto* max = window->Find<CButtonUI>("btnMax");
    EXPECT_EQ(max->NormalImage(), "max_normal.png");
    CControlUI* titleBar = window->FindControlAt(QPoint(400, 25));
    ASSERT_NE(titleBar, nullptr);
    ASSERT_TRUE(titleBar->GetText().isEmpty()) << "a free spot of the title bar";
    const struct {
        const char* road;
        std::function<void()> toggle;
    } roads[] = {
        {"button", [&] { Click("btnMax"); }},
        {"title bar double-click",
         [&] { QTest::mouseDClick(titleBar, Qt::LeftButton, {}, titleBar->rect().center()); }},
        {"window manager",
         [&] {
             QWindow* handle = window->windowHandle();
             handle->setWindowState(window->isMaximized() ? Qt::WindowNoState : Qt::WindowMaximized);
         }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        road.toggle();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMaximized(); }));
        EXPECT_EQ(max->NormalImage(), "restore_normal.png");
        road.toggle();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isMaximized(); }));
        EXPECT_EQ(max->NormalImage(), "max_normal.png");
    }
    Click("btnMin");
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->isMinimized(); }));
    EXPECT_TRUE(window->isVisible()) << "minimising does not hide";
}

// The finished audio is removed from the result folder, whose path is cut from the first piece's
// file at its last slash. The copy then fails, the box reports 0 saved, and the log holds the
// error line with the system's reason.
TEST_F(MainWindowTest, FailedCopiesAreLoggedAndLeftOutOfTheCount) {
    picker.files = {QString::fromStdString(Text("gone.txt", "Gone soon."))};
    Click("btnAdd");
    Click("btnStart");
    ASSERT_TRUE(WaitForStatus(0, Done));
    const auto pieces = window->Converter()->GetFinishedPieces(WideToAnsi(list->GetItemFile(0)));
    ASSERT_FALSE(pieces.empty());
    const std::string folder = pieces.front()->file.substr(0, pieces.front()->file.find_last_of('/'));
    ::unlink((folder + "/audio.mp3").c_str());
    ::mkdir((env.Root() + "/saved").c_str(), 0700);
    picker.folder = QString::fromStdString(env.Root() + "/saved");
    Click("btnSave");
    EXPECT_TRUE(QTest::qWaitFor([&] { return Boxes() == QStringList{"成功保存 0 个结果"}; }));
    const std::string log = ReadFile(env.DataDir() + "/Parlatto.log");
    EXPECT_THAT(log, HasSubstr(" Error>>>>> "));
    EXPECT_THAT(log, HasSubstr("RtmpPlayer::OnClick:\t\tcannot copy " + folder + "/audio.mp3 to " +
                               env.Root() + "/saved/gone.mp3: No such file or directory"));
}

// The drag is accepted because one of its files is text, but the drop adds only the .txt file.
// Dropping the same file again adds no second row.
TEST_F(MainWindowTest, DroppedTextFilesAreAddedAsChosenOnes) {
    const std::string text = Text("dropped.txt", "Dropped.");
    const std::string other = Text("picture.png", "not text");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(text)),
                  QUrl::fromLocalFile(QString::fromStdString(other))});
    QDragEnterEvent enter(QPoint(400, 400), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    EXPECT_TRUE(enter.isAccepted()) << "text files are welcome";
    QDropEvent drop(QPointF(400, 400), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &drop);
    ASSERT_EQ(list->GetCount(), 1);
    EXPECT_EQ(QString::fromStdWString(list->GetItemFile(0)).toStdString(), text);
    QApplication::sendEvent(window, &drop);
    EXPECT_EQ(list->GetCount(), 1) << "the same file once";
}

// Only the last suffix counts, in any letter case. A name that is just "txt", or one with a
// trailing ".bak" or ".part", is refused at drag time and adds no row.
TEST_F(MainWindowTest, DraggedTextsAndBooksAreWelcomeWhateverTheCaseOfTheirExtension) {
    const struct {
        const char* name;
        bool welcome;
    } cases[] = {{"lower.txt", true}, {"UPPER.TXT", true},      {"Mixed.Txt", true},
                 {"book.EPUB", true}, {"paper.Docx", true},     {"scan.pdf", true},
                 {"page.htm", true},  {"page.XHTML", true},     {"notes.markdown", true},
                 {"readme.MD", true}, {"picture.png", false},   {"notes.txt.bak", false},
                 {"txt", false},      {"book.epub.part", false}};
    int rows = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(Text(c.name, "Text.")))});
        QDragEnterEvent enter(QPoint(400, 400), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window, &enter);
        EXPECT_EQ(enter.isAccepted(), c.welcome);
        QDropEvent drop(QPointF(400, 400), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window, &drop);
        rows += c.welcome;
        EXPECT_EQ(list->GetCount(), rows);
    }
}

// Three real documents are built on the spot: a minimal EPUB with container, package and one page;
// a DOCX holding only its main document part; and a PDF painted with Qt. They are dropped together
// with a .epub file that is not a valid book. Rows keep the drop order, and only the damaged book
// fails, with one box naming it.
TEST_F(MainWindowTest, BooksDroppedTogetherAllConvertAndADamagedOneFailsAlone) {
    const std::string epub = env.Root() + "/book.epub";
    booktest::WriteBytes(
        epub, booktest::MakeEpub(
                  {{"META-INF/container.xml",
                    "<container xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
                    "<rootfile full-path=\"b.opf\"/></rootfiles></container>"},
                   {"b.opf",
                    "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\"><metadata/><manifest>"
                    "<item id=\"a\" href=\"a.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
                    "<spine><itemref idref=\"a\"/></spine></package>"},
                   {"a.xhtml",
                    "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>电子书。</p></body></html>"}}));
    const std::string docx = env.Root() + "/paper.docx";
    booktest::WriteBytes(
        docx, booktest::MakeZip(
                  {{"word/document.xml",
                    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/"
                    "main\"><w:body><w:p><w:r><w:t>文档。</w:t></w:r></w:p></w:body></w:document>"}}));
    const std::string pdf = env.Root() + "/scan.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf));
        QPainter painter(&writer);
        painter.setFont(QFont(QStringLiteral("WenQuanYi Micro Hei"), 12));
        painter.drawText(200, 400, QStringLiteral("一页文字。"));
    }
    const std::string damaged = Text("damaged.epub", "PK\x03\x04 not really");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(epub)),
                  QUrl::fromLocalFile(QString::fromStdString(docx)),
                  QUrl::fromLocalFile(QString::fromStdString(pdf)),
                  QUrl::fromLocalFile(QString::fromStdString(damaged))});
    QDragEnterEvent enter(QPoint(400, 400), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    QDropEvent drop(QPointF(400, 400), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &drop);
    ASSERT_EQ(list->GetCount(), 4);
    EXPECT_EQ(Cell(0, 1), ".epub");
    EXPECT_EQ(Cell(1, 1), ".docx");
    EXPECT_EQ(Cell(2, 1), ".pdf");

    Click("btnStartAll");
    ASSERT_TRUE(WaitForStatus(3, Failed));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Boxes().size() == 1; }));
    EXPECT_THAT(Boxes()[0].toStdString(), HasSubstr("damaged.epub"));
    EXPECT_THAT(Boxes()[0].toStdString(), HasSubstr("文件"));
    for (int row = 0; row < 3; ++row)
        EXPECT_TRUE(WaitForStatus(row, Done)) << row;
}

// Every scroll bar image in the skin is 14 pixels wide, and both the list's and the editor's
// vertical bars take that width. The skin must load without any diagnostics.
TEST_F(MainWindowTest, ScrollBarsWearTheSkinArt) {
    for (const char* look : {"normal", "highlight", "down"}) {
        for (const char* part : {"arrowup", "down", "bar"}) {
            const QString name = QString("v2scrollbar_%1_%2.png").arg(part, look);
            const QPixmap image = SkinResources::Instance().Image(name);
            EXPECT_FALSE(image.isNull()) << name.toStdString();
            EXPECT_EQ(image.width(), 14) << name.toStdString();
        }
    }
    EXPECT_EQ(SkinResources::Instance().Image("v2scrollbar_bkg.png").width(), 14);
    EXPECT_EQ(list->VerticalScrollBar()->sizeHint().width(), 14);
    EXPECT_EQ(window->Find<CRichEditUI>("edtText")->Editor()->verticalScrollBar()->sizeHint().width(), 14);
    EXPECT_TRUE(diagnostics.isEmpty()) << diagnostics.join("\n").toStdString();
}

// A double-click on the name area of a Done row opens the job's audio.mp3 through the recording
// opener. A double-click on the operation cell opens nothing more.
TEST_F(MainWindowTest, DoubleClickOnADoneRowOpensItsResult) {
    window->Find<CRichEditUI>("edtText")->SetText("Play me.");
    Click("btnStart");
    ASSERT_TRUE(WaitForStatus(0, Done));
    QTest::mouseDClick(list->GetItemAt(0), Qt::LeftButton, {}, QPoint(20, 5));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].toStdString(),
              window->Converter()->GetJobOutcome(WideToAnsi(list->GetItemFile(0))).audioFile);
    EXPECT_TRUE(opened[0].endsWith("/audio.mp3")) << opened[0].toStdString();
    EXPECT_TRUE(testenv::Exists(opened[0].toStdString()));

    // The operation cell has its own meaning; a double-click there plays nothing.
    CListTextElementUI* element = list->GetItemAt(0);
    const QPoint operation(element->mapFrom(list, QPoint(list->ColumnRect(5).center().x(), 0)).x(),
                           element->height() / 2);
    QTest::mouseDClick(element, Qt::LeftButton, {}, operation);
    EXPECT_EQ(opened.size(), 1);
}

// The update failure is posted as a message to the window's handle and ends up in the log as a
// warning with its code and text. A second About click must reuse the open dialog.
TEST_F(MainWindowTest, UpdateReportsAreLoggedAndTheAboutButtonOpensOneDialog) {
    ASSERT_TRUE(platform::PostMessage(
        window->Handle(), WM_UPDATE_STATUS, UPDATE_FAILED,
        std::make_unique<platform::ValuePayload<UpdateNotice>>(UpdateNotice{"no server"})));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return ReadFile(env.DataDir() + "/Parlatto.log").find("update msg: 2, no server") !=
               std::string::npos;
    }));
    const std::string log = ReadFile(env.DataDir() + "/Parlatto.log");
    EXPECT_THAT(log, HasSubstr(" warning>>> "));
    EXPECT_THAT(log, HasSubstr("RtmpPlayer::MessageHandler:\t\tcheck update version failed"));

    Click("btnAbout");
    ASSERT_NE(window->About(), nullptr);
    EXPECT_TRUE(window->About()->IsOpen());
    CAboutAppDlg* first = window->About();
    Click("btnAbout");
    EXPECT_EQ(window->About(), first) << "one dialog, brought to the top";
}

// The gear must sit left of About on the same top line. A plain comma goes into the focused text
// box as text, Ctrl+Shift+comma opens nothing, and Ctrl+comma opens the settings. Further requests
// bring the same window forward, so exactly one settings window is visible. After Cancel it can be
// opened again.
TEST_F(MainWindowTest, CtrlCommaAndTheGearButtonOpenOneSettingsWindow) {
    const auto at = [&](const char* name) {
        CControlUI* control = window->FindControl(name);
        return QRect(control->mapTo(window, QPoint(0, 0)), control->size());
    };
    EXPECT_LT(at("btnSettings").right(), at("btnAbout").left()) << "the gear sits left of About";
    EXPECT_EQ(at("btnSettings").top(), at("btnAbout").top());

    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : window;
    QTest::keyClick(focus, Qt::Key_Comma);
    QTest::keyClick(focus, Qt::Key_Comma, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(window->Settings(), nullptr);
    QTest::keyClick(focus, Qt::Key_Comma, Qt::ControlModifier);
    ASSERT_NE(window->Settings(), nullptr);
    EXPECT_TRUE(window->Settings()->IsOpen());
    EXPECT_EQ(window->Find<CRichEditUI>("edtText")->GetText(), ",") << "only the plain comma is text";

    CSettingsDlg* first = window->Settings();
    const auto openWindows = [] {
        int open = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            open += qobject_cast<CSettingsDlg*>(w) && w->isVisible();
        return open;
    };
    Click("btnSettings");
    QTest::keyClick(focus, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(window->Settings(), first) << "the open window is brought to the top";
    EXPECT_EQ(openWindows(), 1);

    QTest::mouseClick(first->FindControl("btnCancel"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !first->IsOpen(); }));
    EXPECT_EQ(openWindows(), 0);
    Click("btnSettings");
    ASSERT_NE(window->Settings(), nullptr);
    EXPECT_TRUE(window->Settings()->IsOpen()) << "a closed window opens again";
    EXPECT_EQ(openWindows(), 1);
}

// WaitForHeld makes sure the first text's request has reached the held service before the engine
// changes. The second text is then spoken locally and never reaches the service, while the first
// keeps the cloud engine it started with and finishes there after release.
TEST_F(MainWindowTest, TheEngineChosenInTheSettingsReachesOnlyTextsStartedAfterwards) {
    auto* edit = window->Find<CRichEditUI>("edtText");
    server.Hold();
    edit->SetText("Waiting in the cloud.");
    Click("btnStart");
    ASSERT_TRUE(server.WaitForHeld(1));

    window->ShowSettings();
    CSettingsDlg* settings = window->Settings();
    QTest::mouseClick(settings->FindControl("optLocal"), Qt::LeftButton);
    QTest::mouseClick(settings->FindControl("btnOK"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !settings->IsOpen(); }));

    edit->SetText("Spoken right here.");
    Click("btnStart");
    const auto outcome = [&](int row) {
        return window->Converter()->GetJobOutcome(WideToAnsi(list->GetItemFile(row)));
    };
    ASSERT_TRUE(WaitForStatus(1, Done));
    EXPECT_EQ(outcome(1).engine, EngineKind::Local);
    EXPECT_EQ(list->GetItemAt(1)->toolTip(), "引擎：本机离线");
    EXPECT_EQ(list->GetItemStatus(0), Converting) << "the first text still waits for the service";
    EXPECT_EQ(outcome(0).engine, EngineKind::Cloud);
    EXPECT_EQ(list->GetItemAt(0)->toolTip(), "引擎：云端服务") << "named from its start";
    EXPECT_EQ(server.MatchingRequests("Spoken right here"), 0);

    server.Release();
    ASSERT_TRUE(WaitForStatus(0, Done));
    EXPECT_EQ(outcome(0).engine, EngineKind::Cloud);
    EXPECT_EQ(server.MatchingRequests("Waiting in the cloud"), 1);
}

// Token requests are refused far more often than this test can use up. Both rows fail with the
// refusal in their tooltips, yet one box speaks for both. Its OK button opens the settings. A
// second refusal in the same run marks the rows again but shows no box.
TEST_F(MainWindowTest, RefusedKeysAreToldOncePerRunAndTheBoxOpensTheSettings) {
    const QString told = "云端服务拒绝了密钥，请在设置中填写 API Key 和 Secret Key";
    server.FailTokens(1000);
    auto* edit = window->Find<CRichEditUI>("edtText");
    edit->SetText("First text.");
    Click("btnStart");
    edit->SetText("Second text.");
    Click("btnStart");
    ASSERT_TRUE(
        WaitTicking([&] { return list->GetItemStatus(0) == Failed && list->GetItemStatus(1) == Failed; }));
    for (int row = 0; row < 2; ++row) {
        const std::string why = list->GetItemAt(row)->toolTip().toStdString();
        EXPECT_THAT(why, ::testing::StartsWith("引擎：云端服务\n")) << row;
        EXPECT_THAT(why, HasSubstr("语音服务拒绝了密钥")) << row;
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return Boxes() == QStringList{told}; }))
        << Boxes().join("|").toStdString();
    QTest::qWait(100);
    EXPECT_EQ(Boxes(), QStringList{told}) << "two refused texts, one box";

    CMessageWnd* box = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* candidate = qobject_cast<CMessageWnd*>(w); candidate && candidate->isVisible())
            box = candidate;
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->FindControl("btnOK")->GetText(), "打开设置");
    EXPECT_EQ(box->FindControl("btnCancel")->GetText(), "关闭");
    QTest::mouseClick(box->FindControl("btnOK"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Settings() && window->Settings()->IsOpen(); }));
    EXPECT_TRUE(Boxes().isEmpty());

    // Refused again in the same run: the rows say so, no box does.
    Click("btnStartAll");
    ASSERT_TRUE(
        WaitTicking([&] { return list->GetItemStatus(0) == Failed && list->GetItemStatus(1) == Failed; }));
    QTest::qWait(100);
    EXPECT_TRUE(Boxes().isEmpty()) << Boxes().join("|").toStdString();
}

// Closing hides the window and drops the converter at once, before the handle dies. The log must
// show "main close" before "app exit", and the Temp work folder must be gone afterwards.
TEST_F(MainWindowTest, CloseLogsMovesTheWorkFolderAndEndsTheLoop) {
    PubUtils::GetTempDir();
    Click("btnClose");
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->Converter(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !platform::IsLiveWindow(window->Handle()); }));
    const std::string log = ReadFile(env.DataDir() + "/Parlatto.log");
    EXPECT_THAT(log, HasSubstr("RtmpPlayer::Close:\t\tmain close"));
    EXPECT_THAT(log, HasSubstr("CData::PostAppExit:\t\tapp exit"));
    EXPECT_LT(log.find("main close"), log.find("app exit"));
    EXPECT_FALSE(testenv::Exists(env.DataDir() + "/Temp"));
}

// Row 3 is still Converting when the window closes. The held request is released only after
// Restart, so the old window's answer never reaches the new one. Every row comes back Idle with
// reset cells, and the typed text survives in Texts while Temp is gone. The next typed text takes
// the number 3 because 1 and 2 came back.
TEST_F(MainWindowTest, RowsComeBackAfterARestartInOrderAndIdleWithTypedTextsCountingOn) {
    picker.files = {QString::fromStdString(Text("a.txt", "Alpha.")),
                    QString::fromStdString(Text("b.txt", "Bravo."))};
    Click("btnAdd");
    Click("btnStartAll");
    ASSERT_TRUE(WaitForStatus(0, Done));
    ASSERT_TRUE(WaitForStatus(1, Done));
    auto* edit = window->Find<CRichEditUI>("edtText");
    edit->SetText("第一段文字。");
    Click("btnStart");
    ASSERT_TRUE(WaitForStatus(2, Done));
    server.Hold();
    edit->SetText("Still converting at exit.");
    Click("btnStart");
    ASSERT_EQ(list->GetItemStatus(3), Converting);

    Restart();
    server.Release();
    using V = std::vector<QString>;
    EXPECT_EQ(Names(), (V{"a.txt", "b.txt", "文本1.txt", "文本2.txt"}));
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(list->GetItemStatus(row), Idle) << row;
        EXPECT_EQ(Cell(row, 3), "0") << row;
        EXPECT_EQ(Cell(row, 4), "00:00") << row;
        EXPECT_EQ(Cell(row, 5), "开始") << row;
    }
    EXPECT_FALSE(testenv::Exists(env.DataDir() + "/Temp/文本1.txt"));
    EXPECT_EQ(ReadFile(TextsFolder() + "/文本1.txt"), "第一段文字。") << "kept while the work folder went";

    Click("btnStartAll");
    for (int row = 0; row < 4; ++row)
        ASSERT_TRUE(WaitForStatus(row, Done)) << row;
    window->Find<CRichEditUI>("edtText")->SetText("A new text.");
    Click("btnStart");
    ASSERT_EQ(list->GetCount(), 5);
    EXPECT_EQ(Cell(4, 0), "文本3.txt") << "no name that came back is used again";
    EXPECT_EQ(list->GetItemFile(4), AnsiToWide(TextsFolder() + "/文本3.txt"));
    ASSERT_TRUE(WaitForStatus(4, Done));
}

// After a restart, both rows are finished from cached pieces. The service is held, so any request
// would hang, and the unchanged request count proves none was sent.
TEST_F(MainWindowTest, RowsWhosePiecesAreCachedAreDoneAfterARestartWithoutAskingTheService) {
    picker.files = {QString::fromStdString(Text("a.txt", TwoPieces())),
                    QString::fromStdString(Text("b.txt", "Bravo."))};
    Click("btnAdd");
    Click("btnStartAll");
    ASSERT_TRUE(WaitForStatus(0, Done));
    ASSERT_TRUE(WaitForStatus(1, Done));
    const long requests = server.Stats().synthesisRequests;

    Restart();
    server.Hold();  // a request now would never be answered
    Click("btnStartAll");
    ASSERT_TRUE(WaitForStatus(0, Done));
    ASSERT_TRUE(WaitForStatus(1, Done));
    EXPECT_EQ(server.Stats().synthesisRequests, requests);
    EXPECT_EQ(Cell(0, 3), "100%");
    server.Release();
}

// Home moves the rate slider to its lowest value. The local engine is chosen so OK is accepted
// without a key pair. The converter that is already running must pick up the new rate of 1.
TEST_F(MainWindowTest, ARequestRateStoredInTheSettingsReachesTheRunningConversions) {
    EXPECT_DOUBLE_EQ(window->Converter()->CurrentRate(), 20);
    window->ShowSettings();
    CSettingsDlg* settings = window->Settings();
    QTest::keyClick(settings->Find<CSliderUI>("sldRate"), Qt::Key_Home);
    QTest::mouseClick(settings->FindControl("optLocal"), Qt::LeftButton);  // no key pair to give
    QTest::mouseClick(settings->FindControl("btnOK"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !settings->IsOpen(); }));
    EXPECT_DOUBLE_EQ(window->Converter()->CurrentRate(), 1);
}

// AddPlayText returns the new row's index. Deleting the typed row removes its 文本1.txt from Texts,
// while deleting a chosen file's row leaves the file on disk. After a restart only the kept rows
// come back, and the remaining typed text keeps its name 文本2.txt.
TEST_F(MainWindowTest, ADeletedRowDoesNotComeBackNorDoesItsTypedText) {
    picker.files = {QString::fromStdString(Text("a.txt", "Alpha.")),
                    QString::fromStdString(Text("b.txt", "Bravo."))};
    Click("btnAdd");
    ASSERT_EQ(list->AddPlayText(L"typed, then deleted"), 2);
    ASSERT_EQ(list->AddPlayText(L"typed and kept"), 3);
    ClickCell(2, 6);
    ClickCell(0, 6);
    ASSERT_EQ(list->GetCount(), 2);
    EXPECT_FALSE(testenv::Exists(TextsFolder() + "/文本1.txt"));
    EXPECT_TRUE(testenv::Exists(env.Root() + "/a.txt")) << "only the row goes";

    Restart();
    EXPECT_EQ(Names(), (std::vector<QString>{"b.txt", "文本2.txt"}));
    EXPECT_FALSE(testenv::Exists(TextsFolder() + "/文本1.txt"));
    EXPECT_EQ(ReadFile(TextsFolder() + "/文本2.txt"), "typed and kept");
}

// The file is removed while the window runs, so the restart finds its row with no file. The row
// comes back Failed with a tooltip naming the path, and btnStart passes over it. Once the file is
// written again, a retry converts it.
TEST_F(MainWindowTest, ARowWhoseFileVanishedComesBackFailedAndSaysWhy) {
    const std::string gone = Text("gone.txt", "Back again.");
    picker.files = {QString::fromStdString(gone), QString::fromStdString(Text("b.txt", "Bravo."))};
    Click("btnAdd");
    ASSERT_EQ(::unlink(gone.c_str()), 0);

    Restart();
    ASSERT_EQ(list->GetCount(), 2);
    EXPECT_EQ(list->GetItemStatus(0), Failed);
    EXPECT_EQ(Cell(0, 2), "失败");
    EXPECT_EQ(Cell(0, 5), "重试");
    EXPECT_EQ(list->GetItemAt(0)->toolTip().toStdString(), "文件已不存在：" + gone);
    EXPECT_EQ(list->GetItemStatus(1), Idle);
    Click("btnStart");
    EXPECT_EQ(list->GetItemStatus(0), Failed) << "生成语音 passes over it";
    ASSERT_TRUE(WaitForStatus(1, Done));

    Text("gone.txt", "Back again.");
    ClickCell(0, 5);
    ASSERT_TRUE(WaitForStatus(0, Done)) << "a retry reads the file that came back";
}

// Cutting playlist.json to its first 20 characters makes it unreadable. The restart then shows an
// empty list, renames the file to playlist.json.bad and logs why. The next add writes a new
// playlist.json and leaves the .bad copy as it was.
TEST_F(MainWindowTest, ACorruptRowsFileGivesAnEmptyListAndIsKeptAside) {
    picker.files = {QString::fromStdString(Text("a.txt", "Alpha."))};
    Click("btnAdd");
    const std::string rows = env.DataDir() + "/playlist.json";
    const std::string torn = ReadFile(rows).substr(0, 20);
    WriteFile(rows, torn);

    Restart();
    EXPECT_EQ(list->GetCount(), 0);
    EXPECT_EQ(ReadFile(rows + ".bad"), torn);
    EXPECT_FALSE(testenv::Exists(rows));
    EXPECT_THAT(ReadFile(env.DataDir() + "/Parlatto.log"),
                HasSubstr("]PlayListStore:\t\t" + rows + " unreadable"));

    Click("btnAdd");
    EXPECT_EQ(list->GetCount(), 1);
    EXPECT_THAT(ReadFile(rows), HasSubstr("a.txt")) << "a new file beside the bad one";
    EXPECT_EQ(ReadFile(rows + ".bad"), torn);
}

// A first start: no config.ini, no keys file, no speech service.
class FreshMainWindowTest : public testenv::TempEnvTest {
protected:
    // No config.ini is written, and no speech service exists in this fixture.
    FreshMainWindowTest() {
        PubUtils::GetDataDir();
        Logger::ReopenGlobalForTesting();
        CData::Instance().AddKey({});
        UseSkinFolder();
    }
    // The window is destroyed before CData's handle is reset, so the handle never outlives the
    // window.
    ~FreshMainWindowTest() override {
        window.reset();
        CData::Instance().SetMainWindow(platform::WindowHandle::Null);
        SkinResources::Instance().Clear();
    }
    std::unique_ptr<RtmpPlayer> window;
};

// With nothing configured the local engine is used. The wait ends on any status other than
// Converting, so a failure shows its tooltip at once instead of timing out. The audio file must
// have a positive duration.
TEST_F(FreshMainWindowTest, TypedTextIsSpokenOfflineWithoutAnyService) {
    ASSERT_FALSE(testenv::Exists(env.DataDir() + "/config.ini"));
    ASSERT_FALSE(testenv::Exists(env.DataDir() + "/keys"));
    window = std::make_unique<RtmpPlayer>();
    window->Create(nullptr, 0, 0, 0, 800, 600);
    window->Find<CRichEditUI>("edtText")->SetText("你好，世界。今天天气很好，我们一起去公园散步吧。");
    QTest::mouseClick(window->FindControl("btnStart"), Qt::LeftButton);
    CPlayListCtrl* list = window->PlayList();
    ASSERT_EQ(list->GetCount(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->GetItemStatus(0) != Converting; }, 60000));
    ASSERT_EQ(list->GetItemStatus(0), Done) << list->GetItemAt(0)->toolTip().toStdString();

    const JobOutcome outcome = window->Converter()->GetJobOutcome(WideToAnsi(list->GetItemFile(0)));
    EXPECT_EQ(outcome.engine, EngineKind::Local);
    EXPECT_GT(testenv::MediaDurationMs(outcome.audioFile), 0) << outcome.audioFile;
    EXPECT_EQ(list->GetItemAt(0)->toolTip(), "引擎：本机离线");
    EXPECT_EQ(list->GetItemText(list->GetItemAt(0), 0, 5), "完成");
}

// Every close request from outside goes the close button's way, once.
struct CloseRoad {
    // `ask` makes one outside close request on the window, and `name` labels the case.
    const char* name;
    void (*ask)(RtmpPlayer* window);
};

void PrintTo(const CloseRoad& road, std::ostream* out) {
    *out << road.name;
}

class OutsideCloseTest : public MainWindowTest, public ::testing::WithParamInterface<CloseRoad> {};

// Counts overlapping matches, because each search starts one character after the last hit. For
// example "aaa" contains "aa" twice.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A held request keeps one conversion running while the close request arrives. The window must be
// hidden with its converter gone at once. Extra close calls, during the close and after the handle
// has died, must not log "main close" or "app exit" a second time.
TEST_P(OutsideCloseTest, RunsTheCloseRoadOnce) {
    PubUtils::GetTempDir();
    window->Find<CRichEditUI>("edtText")->SetText("Still converting.");
    server.Hold();
    Click("btnStart");
    GetParam().ask(window);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->Converter(), nullptr);
    window->close();  // asked again while the road is under way
    ASSERT_TRUE(QTest::qWaitFor([&] { return !platform::IsLiveWindow(window->Handle()); }));
    window->close();
    QTest::qWait(50);
    server.Release();
    const std::string log = ReadFile(env.DataDir() + "/Parlatto.log");
    EXPECT_EQ(Count(log, "RtmpPlayer::Close:\t\tmain close"), 1u) << log;
    EXPECT_EQ(Count(log, "CData::PostAppExit:\t\tapp exit"), 1u) << log;
    EXPECT_LT(log.find("main close"), log.find("app exit"));
    EXPECT_FALSE(testenv::Exists(env.DataDir() + "/Temp"));
}

// CloseButtonFirst clicks the close button and then calls close() as well, so a second request
// arrives before the first has finished.
INSTANTIATE_TEST_SUITE_P(Roads, OutsideCloseTest,
                         ::testing::Values(CloseRoad{"WindowManager", [](RtmpPlayer* w) { w->close(); }},
                                           CloseRoad{"CloseEvent",
                                                     [](RtmpPlayer* w) {
                                                         QCloseEvent event;
                                                         QApplication::sendEvent(w, &event);
                                                     }},
                                           CloseRoad{"CloseButtonFirst",
                                                     [](RtmpPlayer* w) {
                                                         QTest::mouseClick(w->FindControl("btnClose"),
                                                                           Qt::LeftButton);
                                                         w->close();
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The update server asks for a version above the installed one: the window closes on its own road and
// hands over to the updater (a script standing in for it).
class ForcedUpdateTest : public testenv::TempEnvTest {
protected:
    ForcedUpdateTest() {
        PubUtils::GetDataDir();
        server.SetReply("/version/Parlatto", {200, "application/json",
                                              R"({"latest-version":"1.0.8","minimum-required":"1.0.7"})"});
        server.SetReply(
            "/latest/Parlatto",
            {200, "application/json",
             R"({"files":[{"path":"new.bin","size":3,"digest":"a9993e364706816aba3e25717850c26c9cd0d89d"}]})"});
        WriteFile(env.DataDir() + "/config.ini", "[Parlatto]\nUpdateUrl=" + server.Url("") + "\n");
        WriteFile(env.DataDir() + "/ver", R"({"version":"1.0.6","files":[]})");
        WriteFile(env.ExeDir() + "/AutoUpdate", "#!/bin/sh\nprintf '%s\\n' \"$0\" > '" + Marker() +
                                                    ".tmp' && mv '" + Marker() + ".tmp' '" + Marker() +
                                                    "'\n");
        ::chmod((env.ExeDir() + "/AutoUpdate").c_str(), 0755);
        Logger::ReopenGlobalForTesting();
        CData::Instance().ResetUpdateCheckerForTesting();
        // SetUpdateOnExit(false) is set so that only the forced update can start the updater.
        CData::Instance().SetUpdateOnExit(false);
        UseSkinFolder();
    }
    ~ForcedUpdateTest() override {
        CData::Instance().SetMainWindow(platform::WindowHandle::Null);
        CData::Instance().ResetUpdateCheckerForTesting();
        SkinResources::Instance().Clear();
    }
    std::string Marker() const { return env.Root() + "/updater-started"; }

    testenv::LoopbackServer server;
};

// The window closes by itself without "main close" in the log. The updater runs from a copy named
// AutoUpdateTmp, which the script reports as its $0, and the log order must be: update found, app
// exit, updater started.
TEST_F(ForcedUpdateTest, ClosesWithoutMainCloseAndStartsTheUpdaterCopy) {
    RtmpPlayer window;
    window.Create(nullptr, 0, 0, 0, 800, 600);

    ASSERT_TRUE(QTest::qWaitFor([&] { return !platform::IsLiveWindow(window.Handle()); }, 20000))
        << ReadFile(env.DataDir() + "/Parlatto.log");
    ASSERT_TRUE(QTest::qWaitFor([&] { return testenv::Exists(Marker()); }, 20000));
    EXPECT_EQ(ReadFile(Marker()), env.ExeDir() + "/AutoUpdateTmp\n");

    const std::string log = ReadFile(env.DataDir() + "/Parlatto.log");
    EXPECT_THAT(log, HasSubstr("RtmpPlayer::MessageHandler:\t\tfind must update version. start update"));
    EXPECT_THAT(log, HasSubstr("CData::PostAppExit:\t\tapp exit"));
    EXPECT_THAT(log, HasSubstr("PubUtils::StartUpdateExe:\t\tstart update app"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("main close")));
    EXPECT_LT(log.find("find must update version"), log.find("app exit"));
    EXPECT_LT(log.find("app exit"), log.find("start update app"));
}

// Here the installed version is the latest, so the window waits until "update msg: 3" is logged
// and is then closed by hand. No updater is started and no AutoUpdateTmp copy is made.
TEST_F(ForcedUpdateTest, AClosedWindowStartsNoUpdaterWithoutAReason) {
    server.SetReply("/version/Parlatto",
                    {200, "application/json", R"({"latest-version":"1.0.6","minimum-required":"1.0.5"})"});
    WriteFile(
        env.DataDir() + "/ver",
        R"({"version":"1.0.6","files":[{"path":"new.bin","size":3,"digest":"a9993e364706816aba3e25717850c26c9cd0d89d"}]})");
    RtmpPlayer window;
    window.Create(nullptr, 0, 0, 0, 800, 600);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return ReadFile(env.DataDir() + "/Parlatto.log").find("update msg: 3") != std::string::npos; },
        20000))
        << ReadFile(env.DataDir() + "/Parlatto.log");

    window.Close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !platform::IsLiveWindow(window.Handle()); }));
    EXPECT_THAT(ReadFile(env.DataDir() + "/Parlatto.log"), ::testing::Not(HasSubstr("start update app")));
    EXPECT_FALSE(testenv::Exists(env.ExeDir() + "/AutoUpdateTmp"));
}

}  // namespace
