/*
 * Builds the About window from its skin: InitWindow finds the controls and fills in the version
 * and the update-check message, and OnClick either closes or, when a newer version exists, closes
 * and arranges the update on exit.
 */
#include "ui/about_app_dlg.h"

#include "app/data.h"
#include "app/startup.h"
#include "skinui/skin_controls.h"
#include "ui/desktop_opener.h"

void CAboutAppDlg::Open() {
    OpenSingle();
}

void CAboutAppDlg::InitWindow() {
    btnClose_ = Find<CButtonUI>("btnClose");
    btnOK_ = Find<CButtonUI>("btnOK");
    btnAppUrl_ = Find<CButtonUI>("btnAppUrl");
    labVersion_ = Find<CLabelUI>("labVersion");
    labVerInfo_ = Find<CLabelUI>("labVerInfo");
    if (btnAppUrl_) {
        btnAppUrl_->SetAttribute("showhtml", "true");
        btnAppUrl_->SetText(QString("<u>Lumeo官网: %1</u>").arg(kWebSite));
    }
    if (labVersion_)
        labVersion_->SetText("软件版本: " + QString::fromWCharArray(kAppVersion));
    QString info = "已是最新版本", ok = "确定";
    QColor colour(0xFF999999u);
    // Ask treats an unset question as false, so a state without hasRemoteVersion shows the failure
    // message in red.
    if (!Ask(state_.hasRemoteVersion)) {
        info = "更新失败,有问题请联系客服!";
        colour = QColor::fromRgba(0xFFFF3333u);
    } else if (Ask(state_.hasNewerVersion)) {
        info = "发现新的版本";
        ok = "立即更新";
        colour = QColor::fromRgba(0xFFFF3333u);
    } else {
        colour = QColor::fromRgba(0xFF999999u);
    }
    if (labVerInfo_) {
        labVerInfo_->SetText(info);
        labVerInfo_->SetTextColor(colour);
    }
    if (btnOK_)
        btnOK_->SetText(ok);
}

void CAboutAppDlg::OnClick(TNotifyUI& msg) {
    if (msg.pSender == btnClose_) {
        // The two closes pass different codes, 2 for the close button and 1 for OK.
        Close(2);
    } else if (msg.pSender == btnOK_) {
        Close(1);
        // The newer-version question is asked again at the click rather than reused from
        // InitWindow, so the answer at that moment decides.
        if (Ask(state_.hasNewerVersion)) {
            CData::Instance().PostAppExit();
            CData::Instance().SetUpdateOnExit(true);
        }
    } else if (msg.pSender == btnAppUrl_) {
        OpenWithDesktop(QUrl(kWebSite));
    }
}
