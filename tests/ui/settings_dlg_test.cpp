/*
 * Drives the settings dialog through its named controls against a temporary data folder, a local
 * token server and a two-pair keys file. The tests check what the dialog shows when it opens, what
 * OK writes to the config file, the keys file and the live CData state, and that every way of
 * closing without OK leaves all of these alone. The fixture writes both files and loads the keys
 * into CData before each test. It collects skin diagnostics into a list. On teardown it destroys
 * the dialog before waiting on the global thread pool, then clears skins and unhooks the
 * diagnostics. Open replaces any earlier dialog.
 */
#include "ui/settings_dlg.h"

#include "app/data.h"
#include "core/logger.h"
#include "core/paths.h"
#include "platform/error.h"
#include "platform/file_ops.h"
#include "skinui/skin_controls.h"
#include "skinui/skin_resources.h"
#include "speech/key_file.h"
#include "speech/pipeline_setup.h"
#include "speech/speech_client.h"
#include "support/speech_server.h"
#include "support/test_env.h"
#include "ui/skin_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QThreadPool>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <memory>
#include <set>

namespace {

using testenv::ReadFile;
using testenv::WriteFile;
using ::testing::HasSubstr;

// Two pairs, each under a comment line, with a blank line between them. Saving is compared byte
// for byte, so a rewrite must keep the comments and the blank line. Only the first pair is what
// the dialog shows and replaces.
constexpr char kKeys[] = "# mine\nFIRSTAPI FIRSTSECRET\n\n# spare\nSPAREAPI SPARESECRET\n";

class SettingsTest : public testenv::TempEnvTest {
protected:
    SettingsTest() {
        PubUtils::GetDataDir();
        // The token URL points the connection tests at this fixture's server. Levels 7, 4 and 11
        // are the values the opening test expects on the sliders and labels.
        WriteFile(ConfigPath(),
                  "[Parlatto]\nTokenUrl=" + server.TokenUrl() + "\nSpeed=7\nPitch=4\nVolume=11\n");
        // Mode 0600 is set here because later tests require it to survive a rewrite.
        WriteFile(KeysPath(), kKeys);
        ::chmod(KeysPath().c_str(), 0600);
        Logger::ReopenGlobalForTesting();
        SpeechClient::ClearTokenCacheForTesting();
        // Seeds the credential pool from the file, so Pool() starts as FIRSTAPI and SPAREAPI.
        CData::Instance().AddKey(PubUtils::ReadKeyFile(KeysPath()));
        UseSkinFolder();
        // The hook captures this, so the destructor must remove it before the fixture goes away.
        SkinResources::Instance().SetDiagnosticHook(
            [this](const std::wstring& text) { diagnostics << QString::fromStdWString(text); });
    }
    // Order matters: the dialog is destroyed first, then the pool is drained, so no pooled work
    // outlives the test; only then are skins cleared and the hook removed.
    ~SettingsTest() override {
        dialog.reset();
        QThreadPool::globalInstance()->waitForDone();
        SkinResources::Instance().Clear();
        SkinResources::Instance().SetDiagnosticHook(nullptr);
    }

    std::string ConfigPath() const { return env.DataDir() + "/config.ini"; }
    std::string KeysPath() const { return env.DataDir() + "/keys"; }
    // Any previous dialog is destroyed by the assignment; the returned reference is valid until
    // the next Open or teardown.
    CSettingsDlg& Open() {
        dialog = std::make_unique<CSettingsDlg>();
        dialog->Open();
        return *dialog;
    }
    // A real mouse click, so the control's own handlers run exactly as for a user.
    void Click(const char* name) { QTest::mouseClick(dialog->FindControl(name), Qt::LeftButton); }
    CEditUI* Edit(const char* name) { return dialog->Find<CEditUI>(name); }
    CSliderUI* Slider(const char* name) { return dialog->Find<CSliderUI>(name); }
    QString Text(const char* name) { return dialog->FindControl(name)->GetText(); }
    // Polls while processing events, with qWaitFor's default timeout. A closed dialog object still
    // exists, so its labels can be read afterwards.
    bool WaitClosed() {
        return QTest::qWaitFor([&] { return !dialog->IsOpen(); });
    }
    // The long timeout covers a full round trip to the token server.
    bool WaitForTest(const QString& text) {
        return QTest::qWaitFor([&] { return Text("labTest") == text; }, 20000);
    }
    // The API keys the credential pool hands out in turn.
    static std::set<std::string> Pool() {
        // Four draws from a pool that rotates through two pairs give, for example, FIRSTAPI,
        // SPAREAPI, FIRSTAPI, SPAREAPI, which collapses to a set of two.
        std::set<std::string> keys;
        for (int i = 0; i < 4; ++i)
            keys.insert(CData::Instance().GetKey().apiKey);
        return keys;
    }
    // Every input of the window away from what it showed.
    void ChangeEverything() {
        Click("optLocal");
        Edit("edtApiKey")->SetText("OTHERAPI");
        Edit("edtSecretKey")->SetText("OTHERSECRET");
        Slider("sldSpeed")->SetValue(1);
        Slider("sldPitch")->SetValue(2);
        Slider("sldVolume")->SetValue(3);
    }

    testenv::SpeechServer server;
    std::unique_ptr<CSettingsDlg> dialog;
    QStringList diagnostics;
};

TEST_F(SettingsTest, OpensWithTheEngineTheNextTextWouldUseTheFirstPairAndTheLevels) {
    Open();
    EXPECT_TRUE(diagnostics.isEmpty()) << diagnostics.join("").toStdString();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->Find<COptionUI>("optCloud")->IsSelected()) << "the keys file holds a pair";
    EXPECT_FALSE(dialog->Find<COptionUI>("optLocal")->IsSelected());
    EXPECT_EQ(Text("edtApiKey"), "FIRSTAPI");
    EXPECT_EQ(Text("edtSecretKey"), "FIRSTSECRET");
    EXPECT_TRUE(Edit("edtSecretKey")->IsPassword());
    EXPECT_FALSE(Edit("edtApiKey")->IsPassword());
    // Each slider paired with its label and the level written by the fixture.
    const struct {
        const char* slider;
        const char* label;
        int value;
    } levels[] = {{"sldSpeed", "labSpeed", 7}, {"sldPitch", "labPitch", 4}, {"sldVolume", "labVolume", 11}};
    for (const auto& level : levels) {
        EXPECT_EQ(Slider(level.slider)->Minimum(), 0) << level.slider;
        EXPECT_EQ(Slider(level.slider)->Maximum(), 15) << level.slider;
        EXPECT_EQ(Slider(level.slider)->Value(), level.value) << level.slider;
        EXPECT_EQ(Text(level.label), QString::number(level.value)) << level.slider;
    }
    EXPECT_TRUE(Text("labTest").isEmpty());
    EXPECT_TRUE(Text("labError").isEmpty());

    // Each slider's label follows it.
    QTest::keyClick(Slider("sldVolume"), Qt::Key_End);
    // End takes volume from 11 to the maximum of 15.
    EXPECT_EQ(Text("labVolume"), "15");
    // Left takes speed from 7 to 6, and pitch stays at 4.
    QTest::keyClick(Slider("sldSpeed"), Qt::Key_Left);
    EXPECT_EQ(Text("labSpeed"), "6");
    EXPECT_EQ(Text("labPitch"), "4");

    // A stored choice wins over the keys file.
    WriteFile(ConfigPath(), "[Parlatto]\nEngine=local\n");
    // Cancel is used so the dialog does not overwrite the hand-written config. The reopened dialog
    // reads Engine=local and, with no Speed line, falls back to level 5.
    Click("btnCancel");
    ASSERT_TRUE(WaitClosed());
    Open();
    EXPECT_TRUE(dialog->Find<COptionUI>("optLocal")->IsSelected());
    EXPECT_EQ(Slider("sldSpeed")->Value(), 5) << "the default level";
}

TEST_F(SettingsTest, OkStoresEngineLevelsAndThePairAsTheFirstOfTheKeysFile) {
    Open();
    // The blanks and the trailing newline must be trimmed away, since the keys file ends up with
    // plain NEWAPI NEWSECRET.
    Edit("edtApiKey")->SetText("  NEWAPI ");  // pasted with blanks
    Edit("edtSecretKey")->SetText("NEWSECRET\n");
    // End gives 15, Home gives 0, and Right takes volume from 11 to 12. End on the rate slider
    // gives 20, so that slider's maximum is 20.
    QTest::keyClick(Slider("sldSpeed"), Qt::Key_End);
    QTest::keyClick(Slider("sldPitch"), Qt::Key_Home);
    QTest::keyClick(Slider("sldVolume"), Qt::Key_Right);
    QTest::keyClick(Slider("sldRate"), Qt::Key_End);
    // Chapters goes on, subtitles is clicked twice and ends off, and skip contents starts on and
    // is clicked off. Expected result: 1, 0, 0.
    Click("chkChapters");
    Click("chkSubtitles");
    Click("chkSubtitles");  // a second click takes it back
    EXPECT_TRUE(dialog->Find<COptionUI>("chkSkipContents")->IsSelected()) << "on by default";
    Click("chkSkipContents");
    Click("btnOK");
    ASSERT_TRUE(WaitClosed());
    EXPECT_TRUE(Text("labError").isEmpty());

    const std::string config = ReadFile(ConfigPath());
    for (const char* line :
         {"Engine=cloud\n", "Speed=15\n", "Pitch=0\n", "Volume=12\n", "RequestsPerSecond=20\n",
          "ChapterFiles=1\n", "Subtitles=0\n", "SkipContents=0\n"})
        EXPECT_THAT(config, HasSubstr(line));
    EXPECT_THAT(config, HasSubstr("TokenUrl=" + server.TokenUrl())) << "other settings stay";
    // Only the first pair is replaced; the comments, the blank line and the spare pair are kept.
    EXPECT_EQ(ReadFile(KeysPath()), "# mine\nNEWAPI NEWSECRET\n\n# spare\nSPAREAPI SPARESECRET\n");
    struct stat st {};
    ASSERT_EQ(::stat(KeysPath().c_str(), &st), 0);
    // The rewrite keeps the file private at 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The pool and the job setup reflect the new values without reopening the keys or config
    // files.
    EXPECT_EQ(Pool(), (std::set<std::string>{"NEWAPI", "SPAREAPI"})) << "the running program uses it at once";
    EXPECT_EQ(ChosenEngine(*CData::Instance().Credentials()), EngineKind::Cloud);
    const JobSetup setup = SetUpJob(CData::Instance().Pipeline());
    EXPECT_EQ(setup.settings.speed, 15);
    EXPECT_EQ(setup.settings.pitch, 0);
    EXPECT_EQ(setup.settings.volume, 12);
    EXPECT_TRUE(setup.chapterFiles);
    EXPECT_FALSE(setup.subtitles);
    EXPECT_FALSE(setup.skipContents);
}

TEST_F(SettingsTest, ShowsThePieceCachesSizeAndEmptiesItAtOnce) {
    // A 100 MB cap, which the label quotes.
    WriteFile(ConfigPath(), ReadFile(ConfigPath()) + "PieceCacheMB=100\n");
    platform::MakeDirs(env.PieceCacheDir());
    // A 64-character name with .mp3 has the shape of a cache entry. The body is 3 << 20 bytes plus
    // a three-byte header, which the label shows rounded as 3.0 MB.
    const std::string entry = env.PieceCacheDir() + "/" + std::string(64, 'a') + ".mp3";
    WriteFile(entry, "ID3" + std::string(3 << 20, 'x'));
    // A file with a different name must be left in place by the clear.
    WriteFile(env.PieceCacheDir() + "/unrelated.txt", "kept");
    Open();
    EXPECT_EQ(Text("labCache"), "片段缓存：3.0 MB（上限 100 MB）");
    Click("btnClearCache");
    // The label refreshes at once, and the dialog stays open after the clear.
    EXPECT_EQ(Text("labCache"), "片段缓存：0 MB（上限 100 MB）");
    EXPECT_FALSE(testenv::Exists(entry));
    EXPECT_TRUE(testenv::Exists(env.PieceCacheDir() + "/unrelated.txt")) << "only cache entries go";
    EXPECT_TRUE(dialog->IsOpen());
}

// Rule under test: the keys file is rewritten only when both fields are non-empty and differ from
// the shown pair. Engine is stored in every case.
TEST_F(SettingsTest, TheKeysFileIsWrittenOnlyForACompletePairThatChanged) {
    const struct {
        const char* name;
        bool local;
        const char* apiKey;
        const char* secretKey;
        std::string keys;  // the file afterwards
    } cases[] = {
        {"cloud, unchanged", false, "FIRSTAPI", "FIRSTSECRET", kKeys},
        {"local, unchanged", true, "FIRSTAPI", "FIRSTSECRET", kKeys},
        {"local, cleared", true, "", "", kKeys},
        {"local, half a pair", true, "HALF", "", kKeys},
        {"local, a new pair", true, "LATERAPI", "LATERSECRET",
         "# mine\nLATERAPI LATERSECRET\n\n# spare\nSPAREAPI SPARESECRET\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are reset each round, because an earlier case may have rewritten them.
        WriteFile(KeysPath(), kKeys);
        ::chmod(KeysPath().c_str(), 0600);
        // The config has no Engine line, so the opening engine comes from the keys file. Each case
        // then clicks its engine explicitly.
        WriteFile(ConfigPath(), "[Parlatto]\n");
        Open();
        Click(c.local ? "optLocal" : "optCloud");
        Edit("edtApiKey")->SetText(c.apiKey);
        Edit("edtSecretKey")->SetText(c.secretKey);
        Click("btnOK");
        // On a timeout, the error label explains why OK was refused.
        ASSERT_TRUE(WaitClosed()) << Text("labError").toStdString();
        EXPECT_EQ(ReadFile(KeysPath()), c.keys);
        EXPECT_THAT(ReadFile(ConfigPath()), HasSubstr(c.local ? "Engine=local\n" : "Engine=cloud\n"));
        EXPECT_EQ(ChosenEngine(*CData::Instance().Credentials()),
                  c.local ? EngineKind::Local : EngineKind::Cloud);
    }
}

TEST_F(SettingsTest, AFreshDataFolderGetsAPrivateKeysFile) {
    ::unlink(KeysPath().c_str());
    testenv::WriteFile(ConfigPath(), "[Parlatto]\n");
    CData::Instance().AddKey({});
    Open();
    EXPECT_TRUE(dialog->Find<COptionUI>("optLocal")->IsSelected())
        << "no pair, no service set by hand: offline";
    EXPECT_TRUE(Text("edtApiKey").isEmpty());
    Click("optCloud");
    Edit("edtApiKey")->SetText("MYAPI");
    Edit("edtSecretKey")->SetText("MYSECRET");
    Click("btnOK");
    ASSERT_TRUE(WaitClosed());
    // A newly created file holds just the pair with no comments, and is created at 0600.
    EXPECT_EQ(ReadFile(KeysPath()), "MYAPI MYSECRET\n");
    struct stat st {};
    ASSERT_EQ(::stat(KeysPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(CData::Instance().HasUserKeys());
    EXPECT_EQ(CData::Instance().GetKey(), (KeyPair{"MYAPI", "MYSECRET"}));
}

// A file-size limit makes writes fail with the system's reason, for root as well.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored so that exceeding the limit makes the write fail with EFBIG rather than
    // ending the process. Only the soft limit is lowered.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit is restored first, then the previous handler.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST_F(SettingsTest, BadInputIsToldInTheWindowAndNothingIsStored) {
    // The expected message is built from the keys path and the system's text for EFBIG.
    const std::string unwritable = "无法写入 " + KeysPath() + "：" + platform::ErrorText(EFBIG);
    const struct {
        const char* name;
        bool local;
        const char* apiKey;
        const char* secretKey;
        std::string message;
        bool limitFileSize = false;
    } cases[] = {
        {"empty API key", false, "", "SECRET", CSettingsDlg::kNeedKeys},
        {"empty secret key", false, "API", "", CSettingsDlg::kNeedKeys},
        {"blank keys", false, "   ", " ", CSettingsDlg::kNeedKeys},
        {"a key with a space", false, "AP I", "SECRET", "密钥不能为空，也不能含空格"},
        {"a new pair with a space, offline", true, "API", "SEC RET", "密钥不能为空，也不能含空格"},
        {"an unwritable keys file", false, "API", "SECRET", unwritable, true},
    };
    // A snapshot of the config before any attempt; every case must leave it byte-identical.
    const std::string config = ReadFile(ConfigPath());
    // One dialog serves all cases, so each case's message must replace the previous one.
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Click(c.local ? "optLocal" : "optCloud");
        // Speed is changed so that any stored config would differ from the snapshot.
        Slider("sldSpeed")->SetValue(12);
        Edit("edtApiKey")->SetText(c.apiKey);
        Edit("edtSecretKey")->SetText(c.secretKey);
        {
            // The limit lives only around the click, so the later reads and the fixture are
            // unaffected. An 8-byte limit is smaller than any keys file the dialog could write.
            std::unique_ptr<FileSizeLimit> limit;
            if (c.limitFileSize)
                limit = std::make_unique<FileSizeLimit>(8);
            Click("btnOK");
        }
        EXPECT_EQ(Text("labError").toStdString(), c.message);
        // A short wait lets any queued close run before the open checks.
        QTest::qWait(30);
        EXPECT_TRUE(dialog->IsOpen());
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(ReadFile(ConfigPath()), config);
        EXPECT_EQ(ReadFile(KeysPath()), kKeys);
        // A refused OK leaves the credential pool as loaded.
        EXPECT_EQ(Pool(), (std::set<std::string>{"FIRSTAPI", "SPAREAPI"}));
    }
    // Any edit clears the message.
    Edit("edtApiKey")->SetText("API2");
    EXPECT_TRUE(Text("labError").isEmpty()) << "the message goes when the input changes";
}

TEST_F(SettingsTest, CancelEscapeAndTheCloseButtonDiscardEverything) {
    const std::string config = ReadFile(ConfigPath());
    const struct {
        const char* road;
        std::function<void()> take;
    } roads[] = {
        {"取消", [&] { Click("btnCancel"); }},
        {"close button", [&] { Click("btnClose"); }},
        {"Esc in a field",
         [&] {
             // Focus is moved into the field so Escape reaches the editor, not the dialog frame.
             Edit("edtApiKey")->Editor()->setFocus();
             QTest::keyClick(Edit("edtApiKey")->Editor(), Qt::Key_Escape);
         }},
        {"Esc on a slider",
         [&] {
             Slider("sldPitch")->setFocus();
             QTest::keyClick(Slider("sldPitch"), Qt::Key_Escape);
         }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        // Each road gets a fresh dialog, because the previous one is closed.
        Open();
        dialog->activateWindow();
        // The window must be active for the key clicks to reach the focused widget.
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        ChangeEverything();
        road.take();
        ASSERT_TRUE(WaitClosed());
        EXPECT_FALSE(dialog->isVisible());
        // Nothing changed by ChangeEverything reaches either file.
        EXPECT_EQ(ReadFile(ConfigPath()), config);
        EXPECT_EQ(ReadFile(KeysPath()), kKeys);
    }
}

TEST_F(SettingsTest, EnterStoresLikeOk) {
    Open();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    Click("optLocal");
    Edit("edtApiKey")->Editor()->setFocus();
    // Return inside a field triggers OK. The keys are unchanged, so only the engine choice is
    // stored.
    QTest::keyClick(Edit("edtApiKey")->Editor(), Qt::Key_Return);
    ASSERT_TRUE(WaitClosed());
    EXPECT_THAT(ReadFile(ConfigPath()), HasSubstr("Engine=local\n"));
}

TEST_F(SettingsTest, TestingTheConnectionAsksTheTokenEndpointWithTheFieldsPair) {
    Open();
    // Counts are measured from this baseline, so any earlier requests do not matter.
    const long before = server.Stats().tokenRequests;
    // An empty secret stops the test before any request is sent.
    Edit("edtSecretKey")->SetText("");
    Click("btnTest");
    EXPECT_EQ(Text("labTest").toStdString(), CSettingsDlg::kNeedKeys);
    EXPECT_EQ(server.Stats().tokenRequests, before) << "no request without a pair";

    // A refusal shows the service's own words; the same pair may be tried again.
    Edit("edtSecretKey")->SetText("TYPEDSECRET");
    // The server refuses exactly one token request.
    server.FailTokens(1);
    Click("btnTest");
    // The request runs asynchronously, so the label shows the connecting text right after the
    // click.
    EXPECT_EQ(Text("labTest").toStdString(), CSettingsDlg::kConnecting);
    ASSERT_TRUE(WaitForTest("Client authentication failed")) << Text("labTest").toStdString();
    // The failed attempt ends the testing state, so the button accepts a new click.
    EXPECT_FALSE(dialog->IsTesting());
    Click("btnTest");
    ASSERT_TRUE(WaitForTest(CSettingsDlg::kConnected)) << Text("labTest").toStdString();
    // One refused request plus one accepted request.
    EXPECT_EQ(server.Stats().tokenRequests, before + 2);

    // Testing stores nothing.
    EXPECT_EQ(ReadFile(KeysPath()), kKeys);
}

TEST_F(SettingsTest, ASecondClickWhileConnectingDoesNothing) {
    Open();
    // The server holds the next token request until it is released.
    server.HangTokens(1);
    Click("btnTest");
    ASSERT_TRUE(server.WaitForTokenHeld(1));
    EXPECT_TRUE(dialog->IsTesting());
    EXPECT_EQ(Text("labTest").toStdString(), CSettingsDlg::kConnecting);
    // The second click comes while the first request is held. The 200 ms wait gives any duplicate
    // request time to arrive.
    Click("btnTest");
    QTest::qWait(200);
    EXPECT_EQ(server.Stats().tokenRequests, 1);
    EXPECT_EQ(Text("labTest").toStdString(), CSettingsDlg::kConnecting);
    server.ReleaseTokens();
    ASSERT_TRUE(WaitForTest(CSettingsDlg::kConnected)) << Text("labTest").toStdString();
    EXPECT_EQ(server.Stats().tokenRequests, 1);
}

TEST_F(SettingsTest, AnAnswerAfterTheWindowWentTouchesNothing) {
    Open();
    server.HangTokens(1);
    Click("btnTest");
    ASSERT_TRUE(server.WaitForTokenHeld(1));
    // The dialog is closed and destroyed while its request is still held.
    Click("btnCancel");
    ASSERT_TRUE(WaitClosed());
    dialog.reset();
    server.ReleaseTokens();
    // Waiting on the pool lets the released request's work finish before the final check.
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(50);  // the answer's delivery runs, and finds no window
    EXPECT_EQ(ReadFile(KeysPath()), kKeys);
}

}  // namespace
