/*
 * Copies the audio of every finished playlist row into one folder the user picks, with each
 * result's subtitle and chapter files, then reports how many were saved and how many rows had
 * failed.
 */
#include "ui/result_saving.h"

#include "core/helpers.h"
#include "core/logger.h"
#include "core/text_convert.h"
#include "platform/error.h"
#include "platform/file_ops.h"
#include "playlist/play_list_ctrl.h"
#include "speech/audio_convert.h"
#include "ui/file_pickers.h"
#include "ui/message_wnd.h"

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace {

void Tell(QWidget* owner, const std::wstring& text, int seconds) {
    auto* box = new CMessageWnd(true, seconds);
    box->SetButtons(L"确定", L"", false);
    box->SetMessageText(text);
    box->ShowMessage(owner);
}

std::wstring SavedText(int saved, int failed) {
    std::wstring text = L"成功保存 " + std::to_wstring(saved) + L" 个结果";
    if (failed > 0)
        text += L"，" + std::to_wstring(failed) + L" 个失败的未保存";
    return text;
}

}  // namespace

void SaveResults(QWidget* owner, CPlayListCtrl& playList, CAudioConvert& convert) {
    struct Result {
        std::string text;
        JobOutcome outcome;
    };
    std::vector<Result> results;
    int failed = 0;
    for (int row = 0; row < playList.GetCount(); ++row) {
        // Only Done rows are saved and only Failed rows are counted as failures; rows in any other
        // status count as neither.
        const int status = playList.GetItemStatus(row);
        if (status == Failed)
            ++failed;
        if (status != Done)
            continue;
        // The row's file, narrowed with WideToAnsi, is the key under which the converter holds
        // that job's outcome.
        const std::string text = WideToAnsi(playList.GetItemFile(row));
        results.push_back({text, convert.GetJobOutcome(text)});
    }
    if (results.empty()) {
        // With nothing to save, a run that had failures still reports them, e.g. SavedText(0, 2),
        // instead of the nothing-to-save message.
        Tell(owner, failed > 0 ? SavedText(0, failed) : L"暂无需要保存的内容!", 5);
        return;
    }
    const std::string folder = WideToAnsi(BrowseForFolder(owner, L"选择保存目录"));
    // An empty folder means the picker was cancelled; nothing is copied and no message is shown.
    if (folder.empty())
        return;
    // One set of taken names is shared by every copy and every extra file, so two results that map
    // to the same file name get distinct names within this run.
    std::set<std::string> taken;
    int saved = 0;
    for (const Result& result : results) {
        std::string target;
        const std::string& audio = result.outcome.audioFile;
        if (!audio.empty() &&
            PubUtils::CopyToFreeName(audio, folder, PubUtils::ResultFileName(result.text), taken, target)) {
            ++saved;
            // The subtitles and chapter files go with it; a failure among them is logged.
            DeliverExtras(result.outcome, target, taken);
        } else if (audio.empty()) {
            errno = 0;  // whatever it holds is no reason here
            Log(Error, "RtmpPlayer::OnClick", "no audio to copy for %s", result.text.c_str());
        } else {
            const std::string why = platform::ErrorText(errno);
            errno = 0;  // the reason is in the text; the entry need not add it again
            Log(Error, "RtmpPlayer::OnClick", "cannot copy %s to %s: %s", audio.c_str(), target.c_str(),
                why.c_str());
        }
    }
    // For 3 saved and 1 failed the message reads 成功保存 3 个结果，1 个失败的未保存; copies that failed here
    // lower the saved count but are not added to the failed one.
    Tell(owner, SavedText(saved, failed), 6);
}
