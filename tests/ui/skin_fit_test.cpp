// Every single-line text of every window fits its control: each window skin in the skin folder (the
// archive packs that folder) is laid out at its own size, with the texts its window sets when it
// opens. A skin that no window class claims yet is checked with the texts the skin gives.

#include "app/data.h"
#include "core/paths.h"
#include "core/settings.h"
#include "skinui/skin_controls.h"
#include "skinui/skin_document.h"
#include "skinui/skin_resources.h"
#include "skinui/window_impl_base.h"
#include "support/test_env.h"
#include "ui/about_app_dlg.h"
#include "ui/message_wnd.h"
#include "ui/rtmp_player.h"
#include "ui/settings_dlg.h"
#include "ui/skin_folder.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTest>

#include <functional>
#include <memory>
#include <set>

namespace {

// Loads any given skin file under a fixed class name, for skins no program window claims.
class PlainWindow : public WindowImplBase {
public:
    explicit PlainWindow(QString skin) : skin_(std::move(skin)) {}
    QString GetWindowClassName() const override { return "SkinFit"; }
    QString GetSkinFile() const override { return skin_; }

private:
    QString skin_;
};

// A state label paired with a factory that returns an already opened window.
struct Opening {
    const char* state;
    std::function<std::unique_ptr<WindowImplBase>()> open;
};

// The two callbacks return fixed values, so each entry below selects one state of the about
// window.
std::unique_ptr<WindowImplBase> About(bool remote, bool newer) {
    auto about = std::make_unique<CAboutAppDlg>(
        CAboutAppDlg::UpdateState{[remote] { return remote; }, [newer] { return newer; }});
    about->Open();
    return about;
}

// The windows of the program in every state that changes their texts.
const Opening kProgramWindows[] = {
    {"main",
     [] {
         auto main = std::make_unique<RtmpPlayer>();
         main->Create(nullptr, 0, 0, 0, 0, 0);
         return std::unique_ptr<WindowImplBase>(std::move(main));
     }},
    {"two buttons",
     [] {
         auto box = std::make_unique<CMessageWnd>(false, 0);
         box->SetMessageText(L"检测到新版本 v1.0.7，是否立即更新？更新期间程序会关闭。");
         box->ShowMessage(nullptr);
         return std::unique_ptr<WindowImplBase>(std::move(box));
     }},
    {"update failed", [] { return About(false, false); }},
    {"newer version", [] { return About(true, true); }},
    {"latest version", [] { return About(true, false); }},
    {"settings, widest levels",
     [] {
         // 15 is written before the dialog opens, so every level label shows the widest value.
         for (const IntSetting* level : {&Setting::Speed, &Setting::Pitch, &Setting::Volume})
             WriteSetting(*level, 15);
         auto settings = std::make_unique<CSettingsDlg>();
         settings->Open();
         return std::unique_ptr<WindowImplBase>(std::move(settings));
     }},
};

// A control without a name is identified by its quoted text.
QString Describe(const CControlUI& control) {
    const QString name = control.GetName().isEmpty() ? "\"" + control.GetText() + "\"" : control.GetName();
    return QString("%1 %2 (text \"%3\", %4 px wide)")
        .arg(control.metaObject()->className(), name, control.GetText())
        .arg(control.width());
}

class SkinFitTest : public testenv::TempEnvTest {
protected:
    SkinFitTest() {
        PubUtils::GetDataDir();
        UseSkinFolder();
    }
    ~SkinFitTest() override {
        // Resets CData's main window to Null and clears loaded skins, so the next test starts
        // without them.
        CData::Instance().SetMainWindow(platform::WindowHandle::Null);
        SkinResources::Instance().Clear();
    }
};

TEST_F(SkinFitTest, EveryTextFitsItsControlInEveryWindow) {
    std::set<QString> skins;
    // Only XML files whose root is a Window element count as window skins.
    for (const QString& file : QDir(PARLATTO_SKIN_DIR).entryList({"*.xml"}, QDir::Files)) {
        QFile xml(QString(PARLATTO_SKIN_DIR) + "/" + file);
        ASSERT_TRUE(xml.open(QIODevice::ReadOnly)) << file.toStdString();
        if (ParseSkin(xml.readAll(), file).root.tag == "Window")
            skins.insert(file);
    }
    // Guards against an unread or wrong folder, which would let the test pass with nothing
    // checked.
    ASSERT_TRUE(skins.count("RtmpPlayer.xml")) << "the skin folder is read";

    std::set<QString> checked;
    // Marks the skin as checked, then requires every visible control with text to report zero
    // overflow.
    auto check = [&](const WindowImplBase& window, const QString& state) {
        const std::string where = (window.GetSkinFile() + " (" + state + ")").toStdString();
        checked.insert(window.GetSkinFile());
        ASSERT_TRUE(window.isVisible()) << where;
        int measured = 0;
        for (const CControlUI* control : window.Root()->findChildren<CControlUI*>()) {
            // Controls hidden within the window, and controls without text, are not measured.
            if (!control->isVisibleTo(&window) || control->GetText().isEmpty())
                continue;
            ++measured;
            EXPECT_EQ(control->TextOverflow(), 0)
                << where << ": " << Describe(*control).toStdString() << " cannot show its whole text";
        }
        // Zero measured controls means the window showed no texts at all.
        EXPECT_GT(measured, 0) << where << " was laid out without texts";
    };
    for (const Opening& opening : kProgramWindows)
        check(*opening.open(), opening.state);
    for (const QString& skin : skins) {
        // Skins already opened by a program window are not checked again.
        if (checked.count(skin))
            continue;
        PlainWindow window(skin);
        // kWindowVisible is needed to satisfy check's visibility assertion.
        window.Create(nullptr, kWindowVisible, 0, 0, 0, 0);
        check(window, "as the skin gives it");
    }
}

}  // namespace
