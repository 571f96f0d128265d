// Renders the program's windows offscreen into PNG files, for people to look at:
// build/screenshots/*.png. Run by the test suite, so the pictures follow every change.

#include "playlist/play_list_ctrl.h"
#include "skinui/skin_list.h"
#include "skinui/skin_resources.h"
#include "skinui/window_impl_base.h"
#include "speech/audio_piece.h"
#include "support/test_env.h"
#include "ui/about_app_dlg.h"
#include "ui/message_wnd.h"
#include "ui/rtmp_player.h"
#include "ui/settings_dlg.h"

#include "skinui/skin_controls.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QTest>

#include <QLineEdit>

#include <sys/stat.h>

#include <cstdio>

namespace {

// A window from Gallery.xml that shows the list controls; it serves as the list's text callback,
// so every cell's text comes from GetItemText rather than from the rows.
class Gallery : public WindowImplBase, public IListCallbackUI {
public:
    QString GetWindowClassName() const override { return "Gallery"; }
    QString GetSkinFile() const override { return "Gallery.xml"; }
    void InitWindow() override {
        auto* list = Find<CListUI>("list");
        list->SetTextCallback(this);
        // The nine rows are added without text, and row 1 is selected to show the selected look.
        for (int i = 0; i < 9; ++i)
            list->AddAt(new CListTextElementUI(list), i);
        list->SelectItem(1);
    }
    // Column 0 cycles three names by row % 3, column 2 shows a time on odd rows only, and column 3
    // shows (row * 37) % 101 as a percentage, e.g. row 3 gives 111 % 101 = 10, so the rows show
    // varied values from 0 to 100.
    QString GetItemText(CListTextElementUI*, int row, int column) override {
        static const char* names[] = {"文本1.txt", "春天来了，公园里的花都开了，孩子们在草地上奔跑.txt",
                                      "report.txt"};
        switch (column) {
            case 0:
                return QString::fromUtf8(names[row % 3]);
            case 1:
                return ".txt";
            case 2:
                return row % 2 ? "01:15" : "";
            case 3:
                return QString("%1%").arg((row * 37) % 101);
            default:
                return "开始  删除";
        }
    }
};

// Renders the window into a picture, saves it, prints the outcome, and returns whether the save
// worked so callers can fold it into their overall result.
bool Save(QWidget& window, const QString& path) {
    const bool ok = window.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

// The README's "Getting started": a first start with no account, a text typed and a file added,
// the settings as they open, and both texts spoken for real by the offline voice.
bool GettingStarted(const testenv::ScopedEnvironment& env, const QString& out) {
    bool ok = true;
    const std::string file = env.Root() + "/春天来了.txt";
    testenv::WriteFile(file,
                       "第一章 春天\n春天来了，河边的柳树发芽了。孩子们在草地上放风筝，笑声传得很远。\n");
    {
        RtmpPlayer player;
        player.Create(nullptr, 0, 0, 0, 800, 600);
        CPlayListCtrl& list = *player.PlayList();
        list.AddPlayFile(QString::fromStdString(file).toStdWString());
        player.Find<CRichEditUI>("edtText")->SetText("你好！Parlatto 会把这里的文字读出来，保存成 MP3。");
        // The short wait lets pending events lay out and paint the window before it is grabbed.
        QTest::qWait(20);
        ok = Save(player, out + "/getting-started-1-main.png") && ok;
        {
            CSettingsDlg settings;
            settings.Open();
            settings.Find<COptionUI>("chkSubtitles")->Selected(true);
            QTest::qWait(20);
            ok = Save(settings, out + "/getting-started-2-settings.png") && ok;
        }
        // 生成语音 starts the idle file first, then, pressed again, the typed text.
        QTest::mouseClick(player.FindControl("btnStart"), Qt::LeftButton);
        QTest::mouseClick(player.FindControl("btnStart"), Qt::LeftButton);
        // Waits up to two minutes for both rows, the added file and the typed text, to reach Done.
        const bool done = QTest::qWaitFor(
            [&] {
                return list.GetCount() == 2 && list.GetItemStatus(0) == Done && list.GetItemStatus(1) == Done;
            },
            120000);
        // On timeout, each row's name, its column 3 text and its tooltip are printed, with the
        // last 3000 bytes of the log, to show where the voice stopped.
        if (!done) {
            std::fprintf(stderr, "the offline voice did not finish both texts (%d rows)\n", list.GetCount());
            for (int row = 0; row < list.GetCount(); ++row)
                std::fprintf(stderr, "  %s: %s %s\n",
                             qPrintable(list.GetItemText(list.GetItemAt(row), row, 0)),
                             qPrintable(list.GetItemText(list.GetItemAt(row), row, 3)),
                             qPrintable(list.GetItemAt(row)->toolTip()));
            QFile log(QString::fromStdString(env.DataDir() + "/Parlatto.log"));
            if (log.open(QIODevice::ReadOnly))
                std::fprintf(stderr, "%s\n", log.readAll().right(3000).constData());
        }
        // Without both rows done, the finished picture is not taken and the result fails.
        ok = done && Save(player, out + "/getting-started-3-finished.png") && ok;
    }
    // The pictures after these start from an empty list.
    QFile::remove(QString::fromStdString(env.DataDir() + "/playlist.json"));
    return ok;
}

}  // namespace

// Finishes a row as the conversion manager's report would.
void Finish(CPlayListCtrl& list, int row, int count, int done) {
    PieceList pieces;
    for (int i = 0; i < done; ++i) {
        auto piece = std::make_shared<AudioPiece>();
        piece->job = QString::fromStdWString(list.GetItemFile(row)).toStdString();
        piece->count = count;
        piece->index = i;
        piece->file = "/nonexistent/" + std::to_string(i + 1) + ".mp3";
        pieces.push_back(piece);
    }
    list.UpdateItemStatus(pieces);
}

int main(int argc, char** argv) {
    // The offscreen platform must be set before QApplication is built, so no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    testenv::ScopedEnvironment env;  // the windows write settings; never into the real home
    QApplication app(argc, argv);
    SkinResources::InstallFontSubstitutions();
    bool ok = true;
    // Any skin diagnostic is printed and fails the whole run, so a broken skin cannot pass
    // quietly.
    SkinResources::Instance().SetDiagnosticHook([&ok](const std::wstring& text) {
        std::fprintf(stderr, "%s", QString::fromStdWString(text).toUtf8().constData());
        ok = false;
    });
    // Skin files are looked up in the skin folder first and the gallery folder second; a name
    // found in neither gives no data.
    SkinResources::Instance().SetFileSource([](const QString& name) -> std::optional<QByteArray> {
        for (const char* dir : {PARLATTO_SKIN_DIR, PARLATTO_GALLERY_DIR}) {
            QFile file(QString(dir) + "/" + name);
            if (file.open(QIODevice::ReadOnly))
                return file.readAll();
        }
        return std::nullopt;
    });
    // The output folder comes from the first argument, else screenshots in the working folder.
    const QString out = argc > 1 ? argv[1] : "screenshots";
    QDir().mkpath(out);
    ok = GettingStarted(env, out) && ok;

    CMessageWnd one(false, 0);
    // An empty second label gives the one-button box; the second box below keeps its default
    // buttons.
    one.SetButtons(L"确定", L"", false);
    one.SetMessageText(L"成功保存 3 个结果");
    one.ShowMessage(nullptr);
    QTest::qWait(20);
    ok = Save(one, out + "/message_one_button.png") && ok;

    CMessageWnd two(false, 0);
    two.SetMessageText(L"检测到新版本 v1.0.7，是否立即更新？更新期间程序会关闭。");
    two.ShowMessage(nullptr);
    QTest::qWait(20);
    ok = Save(two, out + "/message_two_buttons.png") && ok;

    Gallery gallery;
    gallery.Create(nullptr, kWindowVisible, 0, 0, 0, 0);
    QTest::qWait(20);
    ok = Save(gallery, out + "/controls.png") && ok;

    RtmpPlayer player;
    player.Create(nullptr, 0, 0, 0, 800, 600);
    QTest::qWait(20);
    ok = Save(player, out + "/main_empty.png") && ok;
    // Rows 0 to 2 are files and row 3 the typed text; row 0 stays idle, row 1 is partway with 3 of
    // 7 pieces, row 2 has all 4, and row 3 ends failed with 2 of its 3 pieces holding audio and
    // piece 2 failed by the service.
    CPlayListCtrl& list = *player.PlayList();
    for (const char* name : {"春天来了.txt", "report.txt", "故事集 第一章 很长很长很长的文件名字.txt"})
        list.AddPlayFile(std::wstring(L"/home/user/docs/") + QString::fromUtf8(name).toStdWString());
    list.AddPlayText(L"你好，世界。");
    list.SetItemConverting(1);
    Finish(list, 1, 7, 3);
    for (int tick = 0; tick < 12; ++tick)
        list.TickElapsed();
    list.SetItemConverting(2);
    Finish(list, 2, 4, 4);
    list.SetItemConverting(3);
    for (int tick = 0; tick < 40; ++tick)
        list.TickElapsed();
    JobOutcome failed;
    failed.state = JobState::Failed;
    failed.count = 3;
    failed.withAudio = 2;
    failed.failedPieces = {{2, SynthesisFailure::Service(503, "synthesis back end error")}};
    list.UpdateItemOutcome(list.GetItemFile(3), failed, {});
    player.Find<CRichEditUI>("edtText")->SetText("在这里输入要转换的文字，然后点击“生成语音”。");
    QTest::qWait(20);
    ok = Save(player, out + "/main_rows.png") && ok;
    // Maximising and then restoring shows how the layout stretches, and returns the normal size
    // for the pictures after.
    player.showMaximized();
    QTest::qWait(50);
    ok = Save(player, out + "/main_maximised.png") && ok;
    player.showNormal();
    QTest::qWait(50);
    // Sixteen more files and twelve lines of text overflow both the list and the text box, so
    // their scroll bars show.
    for (int i = 1; i <= 16; ++i)
        list.AddPlayFile(L"/home/user/docs/第" + std::to_wstring(i) + L"章.txt");
    QString longText;
    for (int i = 0; i < 12; ++i)
        longText += "第" + QString::number(i + 1) + "段：春天来了，河边的柳树发芽了。\n";
    player.Find<CRichEditUI>("edtText")->SetText(longText);
    QTest::qWait(20);
    ok = Save(player, out + "/main_scroll_bars.png") && ok;
    CMessageWnd over(false, 0);
    over.SetButtons(L"确定", L"", false);
    over.SetMessageText(L"当前文件正在识别中，无法删除!");
    over.ShowMessage(&player);
    QTest::qWait(20);
    // The box is a window of its own: compose it over the main window as the screen shows them.
    QPixmap composed = player.grab();
    {
        QPainter painter(&composed);
        // The box's offset from the main window places its picture where it sits on the screen.
        painter.drawPixmap(over.pos() - player.pos(), over.grab());
    }
    const bool composedOk = composed.save(out + "/main_with_message.png");
    std::printf("%s %s\n", composedOk ? "wrote" : "FAILED", qPrintable(out + "/main_with_message.png"));
    ok = composedOk && ok;

    // The three about-dialog states: the check failed, a newer version exists, or the running
    // version is the latest.
    const struct {
        const char* file;
        bool remote, newer;
    } states[] = {{"/about_failed.png", false, false},
                  {"/about_newer.png", true, true},
                  {"/about_latest.png", true, false}};
    for (const auto& state : states) {
        // The lambdas capture the loop's state by reference, and each dialog ends with its
        // iteration, before the next state is used.
        CAboutAppDlg about({[&] { return state.remote; }, [&] { return state.newer; }});
        about.Open();
        QTest::qWait(20);
        ok = Save(about, out + state.file) && ok;
    }

    // The settings with a stored pair, levels off the default and a focused key field; then the
    // same window telling what is wrong with the input.
    testenv::WriteFile(env.DataDir() + "/config.ini",
                       "[Parlatto]\nEngine=cloud\nSpeed=7\nPitch=4\nVolume=11\n");
    testenv::WriteFile(env.DataDir() + "/keys",
                       "# API_KEY SECRET_KEY\nq8Zt3LmXw2Vb9KpRn4Ty AvR7uP2sKd9QmX4LwZ8cYn3TbF6hJe1G\n");
    ::chmod((env.DataDir() + "/keys").c_str(), 0600);
    {
        CSettingsDlg settings;
        settings.Open();
        settings.Find<CEditUI>("edtApiKey")->Editor()->setFocus();
        QTest::qWait(20);
        ok = Save(settings, out + "/settings.png") && ok;
    }
    {
        // The second dialog clears the secret key, shows an error in red, and presses OK so the
        // window shows its complaint about the input.
        CSettingsDlg settings;
        settings.Open();
        settings.Find<CEditUI>("edtSecretKey")->SetText("");
        settings.Find<CLabelUI>("labTest")->SetText("Client authentication failed");
        settings.Find<CLabelUI>("labTest")->SetTextColor(QColor(0xFFE0393Eu));
        QTest::mouseClick(settings.FindControl("btnOK"), Qt::LeftButton);
        QTest::qWait(20);
        ok = Save(settings, out + "/settings_bad_input.png") && ok;
    }
    // The exit code is 0 only when every picture was saved, the voice finished, and no skin
    // diagnostic came.
    return ok ? 0 : 1;
}
