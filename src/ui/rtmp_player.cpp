/*
 * Runs the main window: it builds the conversion manager and the play-list store, finds the skin's
 * controls, and turns clicks, presses, keys, drops and posted messages into play-list and
 * conversion actions. A row starts through StartRow, which either retries a failed job or sends
 * the text to the single reading thread; TextRead picks up the result back on the window's thread,
 * and WM_CONVERT_STATUS then keeps the row's state in step with the manager. The one-second timer
 * on the close button drives the manager's queue and the rows' elapsed times. Close, closeEvent
 * and OnFinalMessage carry the shutdown: the timer stops, reads are joined, the manager goes, the
 * app exit is posted, and an update may be started.
 */
#include "ui/rtmp_player.h"

#include "app/data.h"
#include "core/helpers.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text_convert.h"
#include "maintenance/update_exe.h"
#include "playlist/play_list_ctrl.h"
#include "playlist/play_list_store.h"
#include "speech/audio_convert.h"
#include "speech/pipeline_setup.h"
#include "ui/about_app_dlg.h"
#include "ui/desktop_opener.h"
#include "ui/file_pickers.h"
#include "ui/message_wnd.h"
#include "ui/result_saving.h"
#include "ui/settings_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTimer>

// Carries one read from StartRow to TextRead. The job path finds the row again, the setup is taken
// on the window's thread before the read, and the text or the error comes from the reading thread.
// The object is shared between the worker and the queued call.
struct TextReadOutcome {
    std::string job;
    JobSetup setup;
    std::optional<JobText> text;
    PubUtils::TextError error = PubUtils::TextError::None;
};

namespace {

// Collects the local files whose names the play list takes as text files. Null MIME data and URLs
// that are not local files give nothing, so an empty list means the drag offers no text.
QStringList TextFiles(const QMimeData* data) {
    QStringList files;
    if (data)
        for (const QUrl& url : data->urls())
            if (url.isLocalFile() && CPlayListCtrl::IsTextFileName(url.toLocalFile()))
                files << url.toLocalFile();
    return files;
}

// The files the user picks for the play list, walked as the open-file dialog returns them.
std::vector<std::wstring> PickTextFiles(QWidget* owner) {
    OpenFileDialog dialog;
    dialog.SetMultiSelect(true);
    dialog.SetFilter(CPlayListCtrl::ChooserFilter());
    dialog.SetOwner(owner);
    dialog.SetTitle(CPlayListCtrl::kChooserTitle);
    std::vector<std::wstring> files;
    // GetNextFile must move the cursor, since nothing else in the loop does; the walk ends when
    // the cursor becomes null. A cancelled dialog gives an empty list.
    if (dialog.Show())
        for (const wchar_t* cursor = dialog.GetFirstFile(); cursor;)
            files.push_back(dialog.GetNextFile(cursor));
    return files;
}

}  // namespace

RtmpPlayer::RtmpPlayer()
    : convert_(std::make_unique<CAudioConvert>(MakeConvertContext(CData::Instance().Pipeline()))),
      rows_(std::make_unique<PlayListStore>(PubUtils::GetDataDir() + "/playlist.json",
                                            PubUtils::GetDataDir() + "/Texts")) {
    setAcceptDrops(true);
    // One book at a time: the readers' libraries need not be entered twice at once, and a second
    // read would only compete with the first for the disk.
    reading_.setMaxThreadCount(1);
    setWindowFlag(Qt::WindowMaximizeButtonHint);  // a double-click on the title bar maximises
}

RtmpPlayer::~RtmpPlayer() {
    // Joins any read still running before the members it reports to are destroyed.
    reading_.waitForDone();
    // The list is a child widget and outlives the store.
    if (playList_)
        playList_->SetStore(nullptr);
}

void RtmpPlayer::ShowAbout() {
    // Each opening makes the window anew and reads the update state afresh.
    if (!about_ || !about_->IsOpen()) {
        // The dialog gets callbacks that query the checker whenever it asks, not answers fixed at
        // this moment.
        UpdateChecker& checker = CData::Instance().GetUpdateChecker();
        about_ = std::make_unique<CAboutAppDlg>(
            CAboutAppDlg::UpdateState{[&checker] { return checker.HasRemoteVersion(); },
                                      [&checker] { return checker.HasNewerVersion(); }});
    }
    about_->Open();
}

void RtmpPlayer::ShowSettings() {
    // Each opening reads the settings afresh.
    if (!settings_ || !settings_->IsOpen()) {
        settings_ = std::make_unique<CSettingsDlg>();
        settings_->SetOnStored([this] {
            // Close resets convert_, so a store that comes after it must not touch the manager.
            if (convert_)
                convert_->SetRequestsPerSecond(ReadSetting(Setting::RequestsPerSecond));
        });
    }
    settings_->Open();
}

void RtmpPlayer::TellKeysRefused() {
    // The box is shown at most once per run, however many jobs report refused keys.
    if (keysRefusedTold_)
        return;
    keysRefusedTold_ = true;
    auto* box = new CMessageWnd(true, 0);
    box->SetButtons(L"打开设置", L"关闭", true);
    box->SetMessageText(L"云端服务拒绝了密钥，请在设置中填写 API Key 和 Secret Key");
    box->ShowMessage(this, [self = QPointer<RtmpPlayer>(this)](int result, std::uintptr_t) {
        // After the click is delivered: a window made during it would take the press.
        if (result == 1 && self)
            QTimer::singleShot(0, self, [self] {
                if (self)
                    self->ShowSettings();
            });
    });
}

CControlUI* RtmpPlayer::CreateControl(const QString& className) {
    // Only the play list is made here; every other class name gives nullptr.
    if (className == CPlayListCtrl::kSkinClass)
        return new CPlayListCtrl;
    return nullptr;
}

void RtmpPlayer::InitWindow() {
    btnMin_ = Find<CButtonUI>("btnMin");
    btnMax_ = Find<CButtonUI>("btnMax");
    btnClose_ = Find<CButtonUI>("btnClose");
    btnAbout_ = Find<CButtonUI>("btnAbout");
    btnSettings_ = Find<CButtonUI>("btnSettings");
    for (int i = 0; i < 4; ++i)
        optAudio_[i] = Find<COptionUI>(QString("optAudio%1").arg(i + 1));
    btnAdd_ = Find<CButtonUI>("btnAdd");
    btnStart_ = Find<CButtonUI>("btnStart");
    btnStartAll_ = Find<CButtonUI>("btnStartAll");
    btnSave_ = Find<CButtonUI>("btnSave");
    playList_ = Find<CPlayListCtrl>("playList");
    edtText_ = Find<CRichEditUI>("edtText");

    // The store is attached before RestoreRows, so the rows saved in playlist.json come back
    // through it.
    if (playList_) {
        playList_->SetStore(rows_.get());
        playList_->RestoreRows();
    }
    CData::Instance().SetMainWindow(Handle());
    // The one-second timer is tied to the close button; Notify reads its ticks there and Close
    // kills it there.
    if (btnClose_)
        SetTimer(btnClose_, 0, 1000);
    // Voices 1 to 3 select the first three options, and any other value selects the fourth. For
    // example, 2 selects optAudio2, and 0 or 7 selects optAudio4.
    const int voice = CData::Instance().GetAudioType();
    if (COptionUI* option = optAudio_[voice >= 1 && voice <= 3 ? voice - 1 : 3])
        option->Selected(true, false);
    WriteSetting(Setting::DownloadUrl, kDownloadUrl);
    // The checker reports to this window through WM_UPDATE_STATUS, which MessageHandler passes on
    // to OnUpdateStatus.
    CData::Instance().GetUpdateChecker().SetNotifyWindow(Handle());
    CData::Instance().GetUpdateChecker().StartCheck();
    show();
    activateWindow();
    if (edtText_)
        edtText_->Editor()->setFocus();
}

void RtmpPlayer::Notify(TNotifyUI& msg) {
    WindowImplBase::Notify(msg);
    // Checking btnClose_ as well keeps a missing button from matching a timer with a null sender.
    if (msg.sType == "timer" && msg.pSender == btnClose_ && btnClose_) {
        if (convert_)
            convert_->StartNextTask();
        if (playList_)
            playList_->TickElapsed();
    } else if (msg.sType == "itemactivate" && playList_) {
        // A double-click on a finished row plays its result with the desktop's player. Not on the
        // operation and delete cells: there the first press acted already (a deleted row's
        // successor now sits under the pointer).
        const int row = msg.wParam;
        const QPoint at = msg.ptMouse;
        const bool onActionCell = playList_->PtInItemColumn(msg.pSender, at.x(), at.y(), true) ||
                                  playList_->PtInItemColumn(msg.pSender, at.x(), at.y(), false);
        if (!onActionCell && playList_->GetItemStatus(row) == Done && convert_) {
            const JobOutcome outcome = convert_->GetJobOutcome(WideToAnsi(playList_->GetItemFile(row)));
            if (!outcome.audioFile.empty())
                OpenWithDesktop(QUrl::fromLocalFile(QString::fromStdString(outcome.audioFile)));
        }
    }
}

void RtmpPlayer::OnClick(TNotifyUI& msg) {
    CControlUI* sender = msg.pSender;
    if (sender == btnClose_) {
        Close();
    } else if (sender == btnMax_) {
        ToggleMaximized();
    } else if (sender == btnAbout_) {
        ShowAbout();
    } else if (sender == btnSettings_ && sender) {
        ShowSettings();
    } else if (sender == btnMin_) {
        showMinimized();
    } else if (sender == btnAdd_ && playList_) {
        playList_->SelectPlayFiles(&PickTextFiles);
    } else if (sender == btnStart_) {
        ConvertOne();
    } else if (sender == btnStartAll_) {
        ConvertAll();
    } else if (sender == btnSave_ && playList_ && convert_) {
        SaveResults(this, *playList_, *convert_);
    } else {
        // Option i stores audio type i + 1, the reverse of the mapping in InitWindow: optAudio4
        // stores 4.
        for (int i = 0; i < 4; ++i)
            if (sender == optAudio_[i] && sender)
                CData::Instance().SetAudioType(i + 1);
    }
}

void RtmpPlayer::ToggleMaximized() {
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

void RtmpPlayer::changeEvent(QEvent* event) {
    WindowImplBase::changeEvent(event);
    // Whoever maximised or restored the window (our button, the title bar, the window manager), the
    // button offers the other state.
    if (event->type() == QEvent::WindowStateChange && btnMax_) {
        // When maximised the button shows the restore images ("restore_normal.png",
        // "restore_over.png", "restore_down.png"); otherwise it shows the max_ images.
        const QString prefix = isMaximized() ? "restore_" : "max_";
        btnMax_->SetAttribute("normalimage", prefix + "normal.png");
        btnMax_->SetAttribute("hotimage", prefix + "over.png");
        btnMax_->SetAttribute("pushedimage", prefix + "down.png");
    }
}

void RtmpPlayer::StartRow(int row) {
    if (!playList_ || !convert_)
        return;
    // This is read before SetItemConverting, which changes the row's status.
    const bool retry = playList_->GetItemStatus(row) == Failed;
    // A false result leaves the row as it was and starts nothing.
    if (!playList_->SetItemConverting(row))
        return;
    const std::string job = WideToAnsi(playList_->GetItemFile(row));
    // A refused text has no job to retry; its file may have been fixed since.
    if (retry && convert_->RetryJob(job)) {
        playList_->SetItemEngine(row, convert_->GetJobOutcome(job).engine);
        return;
    }
    auto read = std::make_shared<TextReadOutcome>();
    read->job = job;
    // The setup is taken here, on the window's thread; the reader only uses its skipContents flag.
    read->setup = convert_->SetUpJob();
    // With one thread in the pool, rows started together are read one after another. `this` is
    // safe in the task because Close and the destructor wait for the pool.
    reading_.start([this, read] {
        read->text = PrepareJobText(read->job, {.skipContents = read->setup.skipContents}, &read->error);
        // Queued to the window's thread; a window gone by then drops it.
        QMetaObject::invokeMethod(
            this, [this, read] { TextRead(read); }, Qt::QueuedConnection);
    });
}

void RtmpPlayer::TextRead(const std::shared_ptr<TextReadOutcome>& read) {
    if (closed_ || !playList_ || !convert_)
        return;
    // The row is looked up again by its job path, because rows may have moved or been deleted
    // during the read; the first row with that path is used.
    int row = -1;
    for (int i = 0; i < playList_->GetCount() && row < 0; ++i)
        if (WideToAnsi(playList_->GetItemFile(i)) == read->job)
            row = i;
    // If the row has gone, or is no longer Converting, the read is dropped.
    if (row < 0 || playList_->GetItemStatus(row) != Converting)
        return;
    // Two things fail the row: a read that produced no text, and a manager that refuses the
    // prepared job.
    if (read->text && convert_->StartPreparedJob(read->job, std::move(read->setup), std::move(*read->text))) {
        playList_->SetItemEngine(row, convert_->GetJobOutcome(read->job).engine);
        return;
    }
    const std::wstring name = PubUtils::CutString(AnsiToWide(read->job), L"/", true, false, false);
    const std::wstring reason = L"无法转换 " + name + L"：" + PubUtils::TextErrorTextZh(read->error);
    // Left Converting, the row could neither finish nor be deleted; Idle, every later 生成语音 would
    // pick it again.
    playList_->SetItemFailed(row, reason);
    // Passing refusalBox_ replaces the previous refusal box, so failures do not stack up boxes.
    ShowBox(reason, 0, &refusalBox_);
}

void RtmpPlayer::ConvertOne() {
    if (!playList_)
        return;
    // The first Idle row in the list wins. The text box is used only when no row is waiting.
    for (int row = 0; row < playList_->GetCount(); ++row) {
        if (playList_->GetItemStatus(row) == Idle) {
            StartRow(row);
            return;
        }
    }
    const QString text = edtText_ ? edtText_->GetText() : QString();
    if (text.isEmpty())
        return;
    // A result of -1 from AddPlayText means no row was added, so nothing starts.
    const int row = playList_->AddPlayText(text.toStdWString());
    if (row != -1)
        StartRow(row);
}

void RtmpPlayer::ConvertAll() {
    if (!playList_)
        return;
    // Every Idle or Failed row is started, in list order. Converting and Done rows are left alone.
    for (int row = 0; row < playList_->GetCount(); ++row) {
        const int status = playList_->GetItemStatus(row);
        if (status == Idle || status == Failed)
            StartRow(row);
    }
}

void RtmpPlayer::ShowBox(const std::wstring& text, int seconds, QPointer<CMessageWnd>* single) {
    // From the event loop: a window made while a press is still being delivered would take it.
    QTimer::singleShot(0, this, [this, text, seconds, single] {
        // The old box is hidden and closed with result 2 before the new one is shown.
        if (single && *single) {
            (*single)->hide();
            (*single)->Close(2);
        }
        auto* box = new CMessageWnd(true, seconds);
        box->SetButtons(L"确定", L"", false);
        box->SetMessageText(text);
        if (single)
            *single = box;
        box->ShowMessage(this);
    });
}

void RtmpPlayer::OnPlayListPress(QPoint point) {
    if (!playList_)
        return;
    // Presses outside the play list's rows give a row of -1 and are ignored.
    CControlUI* control = FindControlAt(point);
    const int row = control ? playList_->GetItemIndex(control) : -1;
    if (row < 0)
        return;
    // The path is read first, while the row index is still valid, because RemoveAt shifts the
    // later rows.
    const std::string path = WideToAnsi(playList_->GetItemFile(row));
    // The false column is the delete cell: it removes both the manager's job and the row, but
    // never a Converting row. The true column starts an Idle or Failed row.
    if (playList_->PtInItemColumn(control, point.x(), point.y(), false)) {
        if (playList_->GetItemStatus(row) == Converting) {
            ShowBox(L"当前文件正在识别中，无法删除!", 5);
        } else {
            if (convert_)
                convert_->RemoveJob(path);
            playList_->RemoveAt(row);
        }
    } else if (playList_->PtInItemColumn(control, point.x(), point.y(), true)) {
        const int status = playList_->GetItemStatus(row);
        if (status == Idle || status == Failed)
            StartRow(row);
    }
}

bool RtmpPlayer::MessageHandler(const WindowMessage& msg) {
    switch (msg.id) {
        case WM_KEYDOWN:
            // Ctrl+Shift+L opens the data folder. It is not consumed, so the key still reaches the
            // framework.
            if (msg.wParam == Qt::Key_L && (msg.modifiers & Qt::ControlModifier) &&
                (msg.modifiers & Qt::ShiftModifier))
                OpenWithDesktop(QUrl::fromLocalFile(QString::fromStdString(PubUtils::GetDataDir())));
            // Only Ctrl may be held among Ctrl, Shift and Alt, so Ctrl+Shift+, does not open the
            // settings.
            if (msg.wParam == Qt::Key_Comma && (msg.modifiers & (Qt::ControlModifier | Qt::ShiftModifier |
                                                                 Qt::AltModifier)) == Qt::ControlModifier) {
                ShowSettings();
                return true;  // a shortcut, not text for the box
            }
            break;
        case platform::WM_SYSCOMMAND:
            // Setting exiting_ here means a closeEvent that follows does not start Close a second
            // time.
            if (msg.wParam == platform::SC_CLOSE) {
                exiting_ = true;
                hide();
            }
            break;
        case WM_LBUTTONDOWN:
            OnPlayListPress(msg.point);
            break;
        case WM_UPDATE_STATUS:
            OnUpdateStatus(msg);
            break;
        case WM_CONVERT_STATUS:
            if (convert_ && playList_ && msg.posted)
                if (const std::string* job = msg.posted->PayloadAs<std::string>()) {
                    const JobOutcome outcome = convert_->GetJobOutcome(*job);
                    playList_->UpdateItemOutcome(AnsiToWide(*job), outcome,
                                                 convert_->GetFinishedPieces(*job));
                    if (outcome.state == JobState::Failed && outcome.credentialsRefused)
                        TellKeysRefused();
                }
            break;
        default:
            break;
    }
    return false;  // every message goes on to the framework
}

void RtmpPlayer::OnUpdateStatus(const WindowMessage& msg) {
    const auto code = static_cast<int>(msg.wParam);
    UpdateChecker& checker = CData::Instance().GetUpdateChecker();
    if (code == UPDATE_FAILED)
        Log(Warning, "RtmpPlayer::MessageHandler", "check update version failed");
    if (code == UPDATE_AVAILABLE) {
        if (checker.HasNewerVersion())
            Log(Info, "RtmpPlayer::MessageHandler", "has no must update version");
        // A required update ends the run. OnFinalMessage then sees MustUpdate and starts the
        // updater.
        if (checker.MustUpdate()) {
            Log(Info, "RtmpPlayer::MessageHandler", "find must update version. start update");
            exiting_ = true;
            CData::Instance().PostAppExit();
        }
    }
    const UpdateNotice* notice = msg.posted ? msg.posted->PayloadAs<UpdateNotice>() : nullptr;
    Log(Info, "RtmpPlayer::MessageHandler", "update msg: %d, %s", code, notice ? notice->text.c_str() : "");
}

void RtmpPlayer::Close() {
    if (closed_)
        return;
    // Both flags are set first: closed_ makes late TextRead calls return, and exiting_ stops
    // closeEvent from coming back here.
    closed_ = true;
    exiting_ = true;
    Log(Info, "RtmpPlayer::Close", "main close");
    if (btnClose_)
        KillTimer(btnClose_);
    hide();
    about_.reset();
    settings_.reset();
    // A read under way writes into the work folder, which the exit moves away.
    reading_.waitForDone();
    // The manager goes only after the reads are joined, because a read's outcome would be handed
    // to it.
    convert_.reset();
    CData::Instance().PostAppExit();
}

void RtmpPlayer::OnFinalMessage() {
    WindowImplBase::OnFinalMessage();
    CData& data = CData::Instance();
    // The updater starts either for a required update or when an update was chosen for the exit;
    // then the application leaves with code 0.
    if (data.GetUpdateChecker().MustUpdate() || data.IsUpdateOnExit())
        PubUtils::StartUpdateExe();
    QCoreApplication::exit(0);
}

void RtmpPlayer::closeEvent(QCloseEvent* event) {
    // The window manager, the task bar or the session: the close button's road, which ends with
    // the posted system close; a road already taken is not taken twice.
    event->ignore();
    if (!exiting_)
        Close();
}

void RtmpPlayer::dragEnterEvent(QDragEnterEvent* event) {
    // A drag is accepted only when it carries at least one local text file.
    if (!TextFiles(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void RtmpPlayer::dropEvent(QDropEvent* event) {
    // The drop is accepted only when the play list reports that it took the files.
    if (playList_ && playList_->AddDroppedFiles(TextFiles(event->mimeData())))
        event->acceptProposedAction();
}
