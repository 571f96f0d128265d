#pragma once
// The settings window: the engine, the cloud service's key pair with a check against its token
// endpoint, speed, pitch and volume, the cloud requests a second, and the piece cache's size with
// a button that empties it at once. 确定 stores them all, the pair as the keys file's first pair
// (then the credential pool is read from the file again), and closes; 取消, Esc and the close button
// discard them. Bad input is told in the window, which stays open and stores nothing.

#include "skinui/window_impl_base.h"
#include "speech/speech_engine.h"

#include "core/settings.h"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

class CButtonUI;
class CEditUI;
class CLabelUI;
class COptionUI;
class CSliderUI;
class CTextUI;

class CSettingsDlg : public WindowImplBase {
    Q_OBJECT
public:
    static constexpr char kNeedKeys[] = "请填写 API Key 和 Secret Key";
    static constexpr char kConnecting[] = "正在连接…";
    static constexpr char kConnected[] = "连接成功";

    // "片段缓存：12.3 MB（上限 2048 MB）"
    static QString CacheText(std::uint64_t bytes, std::uint64_t limitBytes);

    // Opens the window, or brings an open one to the top.
    void Open();
    // Called after 确定 stored the settings, so that a running conversion follows them.
    void SetOnStored(std::function<void()> onStored) { onStored_ = std::move(onStored); }
    // A connection test is under way.
    bool IsTesting() const { return testing_; }

    QString GetWindowClassName() const override { return "CSettingsDlg"; }
    QString GetSkinFile() const override { return "SettingsDlg.xml"; }
    void InitWindow() override;
    void Notify(TNotifyUI& msg) override;
    void OnClick(TNotifyUI& msg) override;
    bool MessageHandler(const WindowMessage& msg) override;

private:
    struct Level {
        CSliderUI* slider = nullptr;
        CLabelUI* label = nullptr;
    };

    // Each slider with the setting it shows.
    std::vector<std::pair<Level*, const IntSetting*>> Levels();
    KeyPair FieldPair() const;
    void TestConnection();
    void ShowTestResult(const CredentialCheck& result);
    void ShowTestText(const QString& text, QColor colour);
    // False, with the reason shown and nothing stored, when the input cannot be stored.
    bool Store();
    void ShowError(const QString& text);
    void ShowCacheSize();
    void ClearCache();

    COptionUI* optLocal_ = nullptr;
    COptionUI* optCloud_ = nullptr;
    CEditUI* edtApiKey_ = nullptr;
    CEditUI* edtSecretKey_ = nullptr;
    CButtonUI* btnTest_ = nullptr;
    CLabelUI* labTest_ = nullptr;
    CTextUI* labError_ = nullptr;
    CButtonUI* btnOK_ = nullptr;
    CButtonUI* btnCancel_ = nullptr;
    CButtonUI* btnClose_ = nullptr;
    Level speed_, pitch_, volume_, rate_;
    CLabelUI* labCache_ = nullptr;
    COptionUI* chkChapters_ = nullptr;
    COptionUI* chkSubtitles_ = nullptr;
    COptionUI* chkSkipContents_ = nullptr;
    CButtonUI* btnClearCache_ = nullptr;
    KeyPair storedPair_;  // the keys file's first pair when the window opened
    bool testing_ = false;
    std::function<void()> onStored_;
};
