/*
 * Runs the settings dialog: InitWindow fills the controls from the stored settings, the current
 * engine choice and the keys file's first pair. Store checks the input, writes the key file first
 * and then the settings, reloads the credential pool and calls the stored-callback. TestConnection
 * checks the typed pair on a pool thread and posts the answer back to the dialog if it still
 * exists. The cache label is rebuilt from a PieceCache each time it is shown and after each
 * clearing. The checkbox table in InitWindow and in Store must list the same pairs.
 */
#include "ui/settings_dlg.h"

#include "app/data.h"
#include "core/settings.h"
#include "skinui/skin_controls.h"
#include "speech/key_file.h"
#include "speech/piece_cache.h"
#include "speech/pipeline_setup.h"

#include <QApplication>
#include <QPointer>
#include <QThreadPool>

#include <cmath>

namespace {

// These are the test label's colours, used for neutral, success and failure text.
const QColor kQuiet(0xFF999999u);
const QColor kGood(0xFF2E9B4Fu);
const QColor kBad(0xFFE0393Eu);

}  // namespace

void CSettingsDlg::Open() {
    OpenSingle();
}

void CSettingsDlg::InitWindow() {
    optLocal_ = Find<COptionUI>("optLocal");
    optCloud_ = Find<COptionUI>("optCloud");
    edtApiKey_ = Find<CEditUI>("edtApiKey");
    edtSecretKey_ = Find<CEditUI>("edtSecretKey");
    btnTest_ = Find<CButtonUI>("btnTest");
    labTest_ = Find<CLabelUI>("labTest");
    labError_ = Find<CTextUI>("labError");
    btnOK_ = Find<CButtonUI>("btnOK");
    btnCancel_ = Find<CButtonUI>("btnCancel");
    btnClose_ = Find<CButtonUI>("btnClose");
    speed_ = {Find<CSliderUI>("sldSpeed"), Find<CLabelUI>("labSpeed")};
    pitch_ = {Find<CSliderUI>("sldPitch"), Find<CLabelUI>("labPitch")};
    volume_ = {Find<CSliderUI>("sldVolume"), Find<CLabelUI>("labVolume")};
    rate_ = {Find<CSliderUI>("sldRate"), Find<CLabelUI>("labRate")};
    labCache_ = Find<CLabelUI>("labCache");
    chkChapters_ = Find<COptionUI>("chkChapters");
    chkSubtitles_ = Find<COptionUI>("chkSubtitles");
    chkSkipContents_ = Find<COptionUI>("chkSkipContents");
    // Each checkbox is paired with its setting, and any nonzero value ticks it. Store writes back
    // through the same pairs.
    for (auto [box, setting] :
         {std::pair{chkChapters_, &Setting::ChapterFiles}, std::pair{chkSubtitles_, &Setting::Subtitles},
          std::pair{chkSkipContents_, &Setting::SkipContents}})
        if (box)
            box->Selected(ReadSetting(*setting) != 0, false);
    btnClearCache_ = Find<CButtonUI>("btnClearCache");

    // The engine shown is the one ChosenEngine picks for the current credentials.
    if (COptionUI* engine =
            ChosenEngine(*CData::Instance().Credentials()) == EngineKind::Cloud ? optCloud_ : optLocal_)
        engine->Selected(true, false);
    const std::vector<KeyPair> pairs = PubUtils::ReadKeyFile(PubUtils::KeyFilePath());
    // An empty or unreadable keys file leaves both key fields blank.
    storedPair_ = pairs.empty() ? KeyPair{} : pairs.front();
    if (edtApiKey_)
        edtApiKey_->SetText(QString::fromStdString(storedPair_.apiKey));
    if (edtSecretKey_)
        edtSecretKey_->SetText(QString::fromStdString(storedPair_.secretKey));
    for (auto [level, setting] : Levels()) {
        if (!level->slider)
            continue;
        // The label shows the slider's value as read back after SetValue, not the raw setting.
        level->slider->SetRange(setting->min, setting->max);
        level->slider->SetValue(ReadSetting(*setting), false);
        if (level->label)
            level->label->SetText(QString::number(level->slider->Value()));
    }
    ShowTestText({}, kQuiet);
    ShowError({});
    ShowCacheSize();
}

// The order is the same in InitWindow and Store; each pointer points at a member of this dialog.
std::vector<std::pair<CSettingsDlg::Level*, const IntSetting*>> CSettingsDlg::Levels() {
    return {{&speed_, &Setting::Speed},
            {&pitch_, &Setting::Pitch},
            {&volume_, &Setting::Volume},
            {&rate_, &Setting::RequestsPerSecond}};
}

QString CSettingsDlg::CacheText(std::uint64_t bytes, std::uint64_t limitBytes) {
    // Bytes are divided by 2^20. Sizes under 10 MB keep one decimal: 5,400,000 bytes gives "5.1".
    // Larger sizes are rounded: 15,000,000 bytes gives "14". Zero gives "0". The limit is
    // truncated: 2^31 bytes gives 2048.
    const double megabytes = static_cast<double>(bytes) / (1 << 20);
    return QString("片段缓存：%1 MB（上限 %2 MB）")
        .arg(megabytes < 10 && bytes > 0 ? QString::number(megabytes, 'f', 1)
                                         : QString::number(std::llround(megabytes)))
        .arg(limitBytes >> 20);
}

void CSettingsDlg::ShowCacheSize() {
    if (!labCache_)
        return;
    // The limit comes from the PieceCacheMb setting shifted by 20 bits, so 2048 gives 2^31 bytes.
    // The tooltip shows the cache folder.
    const PieceCache cache(PieceCache::DefaultFolder(),
                           static_cast<std::uint64_t>(ReadSetting(Setting::PieceCacheMb)) << 20);
    const QString text = CacheText(cache.SizeBytes(), cache.LimitBytes());
    labCache_->SetText(text);
    labCache_->SetToolTip(QString::fromStdString(cache.Folder()));
}

void CSettingsDlg::ClearCache() {
    PieceCache cache(PieceCache::DefaultFolder(), 0);
    // The size is shown again even when some files could not be deleted.
    if (!cache.Clear())
        ShowError("有些缓存文件无法删除");
    ShowCacheSize();
}

void CSettingsDlg::Notify(TNotifyUI& msg) {
    WindowImplBase::Notify(msg);
    if (msg.sType == "valuechanged") {
        // Labels follow their sliders live; the new value arrives in wParam.
        for (const Level* level : {&speed_, &pitch_, &volume_, &rate_})
            if (msg.pSender == level->slider && level->label)
                level->label->SetText(QString::number(msg.wParam));
    } else if (msg.sType == "textchanged" || msg.sType == "selectchanged") {
        ShowError({});  // the complaint was about the input as it was
    }
}

void CSettingsDlg::OnClick(TNotifyUI& msg) {
    if (msg.pSender == btnOK_) {
        // The window closes with 1 only when Store succeeds; otherwise the reason stays on screen.
        if (Store())
            Close(1);
    } else if (msg.pSender == btnCancel_ || msg.pSender == btnClose_) {
        Close(2);
    } else if (msg.pSender == btnTest_) {
        TestConnection();
    } else if (msg.pSender == btnClearCache_) {
        ClearCache();
    }
}

bool CSettingsDlg::MessageHandler(const WindowMessage& msg) {
    if (msg.id != WM_KEYDOWN)
        return false;
    // Esc acts as 取消 and Enter as 确定. Both are consumed, so they never reach the edit boxes.
    if (msg.wParam == Qt::Key_Escape) {
        Close(2);
        return true;
    }
    if (msg.wParam == Qt::Key_Return || msg.wParam == Qt::Key_Enter) {
        if (Store())
            Close(1);
        return true;
    }
    return false;
}

KeyPair CSettingsDlg::FieldPair() const {
    // Pasted keys often bring a blank or a line feed along.
    const auto field = [](const CEditUI* edit) {
        // A missing edit box gives an empty key.
        return edit ? edit->GetText().trimmed().toStdString() : std::string();
    };
    return {field(edtApiKey_), field(edtSecretKey_)};
}

void CSettingsDlg::TestConnection() {
    // Only one test runs at a time; testing_ is cleared when the answer is shown.
    if (testing_)
        return;
    const KeyPair pair = FieldPair();
    // An incomplete pair is reported at once, without contacting the endpoint.
    if (pair.apiKey.empty() || pair.secretKey.empty()) {
        ShowTestText(kNeedKeys, kBad);
        return;
    }
    testing_ = true;
    ShowTestText(kConnecting, kQuiet);
    // The check blocks for as long as the endpoint takes; its answer comes back to this thread, and
    // only to a window that still exists.
    QThreadPool::globalInstance()->start(
        [self = QPointer<CSettingsDlg>(this), url = ReadSetting(Setting::TokenUrl), pair]() mutable {
            CredentialCheck result = CheckCredentials(url, pair);
            QMetaObject::invokeMethod(
                qApp,
                [self = std::move(self), result = std::move(result)] {
                    if (self)
                        self->ShowTestResult(result);
                },
                Qt::QueuedConnection);
        });
}

void CSettingsDlg::ShowTestResult(const CredentialCheck& result) {
    testing_ = false;
    if (result.ok)
        ShowTestText(kConnected, kGood);
    else
        ShowTestText(QString::fromStdString(result.error), kBad);
}

void CSettingsDlg::ShowTestText(const QString& text, QColor colour) {
    if (!labTest_)
        return;
    labTest_->SetText(text);
    labTest_->SetTextColor(colour);
    labTest_->SetToolTip(text);  // a long reason is cut in the label
}

void CSettingsDlg::ShowError(const QString& text) {
    if (labError_)
        labError_->SetText(text);
}

bool CSettingsDlg::Store() {
    const bool cloud = optCloud_ && optCloud_->IsSelected();
    const KeyPair pair = FieldPair();
    const bool complete = !pair.apiKey.empty() && !pair.secretKey.empty();
    // The cloud engine cannot be stored without both keys.
    if (cloud && !complete) {
        ShowError(kNeedKeys);
        return false;
    }
    // With the offline engine a pair is kept only when the user gave a whole new one.
    const bool writeKeys = pair != storedPair_ && (cloud || complete);
    const std::string keyFile = PubUtils::KeyFilePath();
    // The key file is written before any setting, so a failed write leaves everything unstored.
    if (writeKeys) {
        const PubUtils::KeyFileWrite written = PubUtils::WriteFirstKeyPair(keyFile, pair);
        if (!written.ok) {
            ShowError(QString::fromStdString(written.error));
            return false;
        }
    }
    WriteSetting(Setting::Engine, EngineName(cloud ? EngineKind::Cloud : EngineKind::Local));
    for (auto [level, setting] : Levels())
        if (level->slider)
            WriteSetting(*setting, level->slider->Value());
    for (auto [box, setting] :
         {std::pair{chkChapters_, &Setting::ChapterFiles}, std::pair{chkSubtitles_, &Setting::Subtitles},
          std::pair{chkSkipContents_, &Setting::SkipContents}})
        if (box)
            WriteSetting(*setting, box->IsSelected() ? 1 : 0);
    // The pool is reloaded from the file, so it holds the pair just written.
    if (writeKeys)
        CData::Instance().AddKey(PubUtils::ReadKeyFile(keyFile));
    if (onStored_)
        onStored_();
    return true;
}
