#pragma once
// The main window: the text box, the four voices, the add / convert one / convert all / save
// buttons and the play list. It owns the conversion manager, drives it with a one-second timer,
// shows its progress and outcomes from WM_CONVERT_STATUS, retries failed texts, opens the settings
// (the gear button, Ctrl+,) and takes the first step of the orderly shutdown, whoever asks for it.
// It keeps the play list's rows in the data folder ("playlist.json", typed texts in "Texts/"), so
// they come back at the next start. A text or book is read on a reading thread the window owns (a
// book can take a while), its row Converting meanwhile; closing waits for reads under way.

#include "skinui/window_impl_base.h"

#include <QPointer>
#include <QThreadPool>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>

class CAboutAppDlg;
class CAudioConvert;
class CButtonUI;
class CMessageWnd;
class COptionUI;
class CPlayListCtrl;
class PlayListStore;
class CRichEditUI;
class CSettingsDlg;
struct TextReadOutcome;

class RtmpPlayer : public WindowImplBase {
    Q_OBJECT
public:
    static constexpr char kDownloadUrl[] = "http://parlatto.example/";

    RtmpPlayer();
    ~RtmpPlayer() override;

    QString GetWindowClassName() const override { return "Parlatto"; }
    QString GetSkinFile() const override { return "RtmpPlayer.xml"; }
    CControlUI* CreateControl(const QString& className) override;
    void InitWindow() override;
    void Notify(TNotifyUI& msg) override;
    void OnClick(TNotifyUI& msg) override;
    bool MessageHandler(const WindowMessage& msg) override;
    void OnFinalMessage() override;

    // The first step of the orderly shutdown (the close button, and every close request from
    // outside); runs once.
    void Close();
    // Opens the About window, or brings the open one to the top.
    void ShowAbout();
    CAboutAppDlg* About() const { return about_.get(); }
    // Opens the settings window, or brings the open one to the top.
    void ShowSettings();
    CSettingsDlg* Settings() const { return settings_.get(); }

    CPlayListCtrl* PlayList() const { return playList_; }
    CAudioConvert* Converter() const { return convert_.get(); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(class QDragEnterEvent* event) override;
    void dropEvent(class QDropEvent* event) override;

private:
    void ConvertOne();
    void ConvertAll();
    // Starts an Idle row's job or retries a Failed row's; a text the manager refuses fails the row
    // and tells the user.
    void StartRow(int row);
    // A read of StartRow's has ended: the text is queued, or its row fails with the reason.
    void TextRead(const std::shared_ptr<TextReadOutcome>& read);
    void OnPlayListPress(QPoint point);
    void ToggleMaximized();
    // With `single`, the box it holds is closed first and the new one takes its place.
    void ShowBox(const std::wstring& text, int seconds, QPointer<CMessageWnd>* single = nullptr);

    // Once per run: the cloud service refused the keys; the box offers the settings.
    void TellKeysRefused();

    void OnUpdateStatus(const WindowMessage& msg);

    std::unique_ptr<CAudioConvert> convert_;
    std::unique_ptr<PlayListStore> rows_;
    std::unique_ptr<CAboutAppDlg> about_;
    std::unique_ptr<CSettingsDlg> settings_;
    CButtonUI* btnMin_ = nullptr;
    CButtonUI* btnMax_ = nullptr;
    CButtonUI* btnClose_ = nullptr;
    CButtonUI* btnAbout_ = nullptr;
    CButtonUI* btnSettings_ = nullptr;
    COptionUI* optAudio_[4] = {};
    CButtonUI* btnAdd_ = nullptr;
    CButtonUI* btnStart_ = nullptr;
    CButtonUI* btnStartAll_ = nullptr;
    CButtonUI* btnSave_ = nullptr;
    CPlayListCtrl* playList_ = nullptr;
    CRichEditUI* edtText_ = nullptr;
    QPointer<CMessageWnd> refusalBox_;
    bool keysRefusedTold_ = false;
    bool closed_ = false;
    bool exiting_ = false;  // the shutdown is under way on some road
    // Last, so that it is joined before anything a read reports to goes.
    QThreadPool reading_;
};
