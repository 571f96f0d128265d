#include "playlist/play_list_ctrl.h"

#include "core/helpers.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text_convert.h"
#include "playlist/media_duration.h"
#include "skinui/window_impl_base.h"

#include <QFileInfo>
#include <QRect>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

using namespace std::string_literals;

const wchar_t kUnknown[] = L"unknown";

}  // namespace

std::wstring CPlayListCtrl::ChooserFilter() {
    // Native dialogs may match patterns case by case.
    return L"text files\0*.txt;*.TXT\0\0"s;
}

CPlayListCtrl::CPlayListCtrl(QWidget* parent) : CListUI(parent) {
    SetTextCallback(this);
}

int CPlayListCtrl::RowOf(const std::wstring& path) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].filePath == path)
            return static_cast<int>(i);
    return -1;
}

void CPlayListCtrl::AddPlayFile(const std::wstring& path) {
    if (RowOf(path) >= 0)
        return;
    PlayItem item;
    item.filePath = path;
    item.fileName = PubUtils::CutString(path, L"/", true, false, false);
    item.fileType = PubUtils::CutString(path, L".", true, false, true);
    item.progressText = L"0";
    item.operationText = L"开始";
    item.deleteText = L"删除";
    items_.push_back(std::move(item));
    auto row = std::make_unique<CListTextElementUI>(this);
    if (AddAt(row.get(), GetCount()))
        row.release();
    else
        items_.pop_back();  // records and rows stay in step
}

bool CPlayListCtrl::AddChosenFile(const std::wstring& path) {
    if (path.empty() || GetCount() >= kMaxChosenRows)
        return false;
    const int before = GetCount();
    AddPlayFile(path);
    return GetCount() > before;
}

void CPlayListCtrl::SelectPlayFiles(const FileChooser& chooser, QWidget* owner) {
    if (!chooser)
        return;
    if (!owner)
        owner = OwnerWindow() ? static_cast<QWidget*>(OwnerWindow()) : window();
    for (const std::wstring& path : chooser(owner))
        AddChosenFile(path);
}

bool CPlayListCtrl::AddDroppedFiles(const QStringList& paths) {
    bool added = false;
    for (const QString& path : paths) {
        // A folder or a vanished file would only fail later, when its conversion starts.
        if (!IsTextFileName(path) || !QFileInfo(path).isFile())
            continue;
        added = AddChosenFile(path.toStdWString()) || added;
    }
    return added;
}

bool CPlayListCtrl::IsTextFileName(const QString& path) {
    return path.endsWith(QStringLiteral(".txt"), Qt::CaseInsensitive);
}

int CPlayListCtrl::AddPlayText(const std::wstring& text) {
    const int n = textCounter_++;
    const std::string path = PubUtils::GetTempDir() + "/文本" + std::to_string(n) + ".txt";
    std::FILE* file = std::fopen(path.c_str(), "wb+");
    if (!file) {
        Log(Warning, "CPlayListCtrl::AddPlayText", "fopen %s failed.", path.c_str());
        return -1;
    }
    const std::string bytes = WideToAnsi(text);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    const int before = GetCount();
    AddPlayFile(AnsiToWide(path));
    return GetCount() == before + 1 ? before : -1;
}

std::wstring CPlayListCtrl::GetItemFile(int row) {
    if (row < 0 || row >= static_cast<int>(items_.size())) {
        Log(Warning, "CPlayListCtrl::GetItemFile", "row not eq data size: row: %d, size: %lu", row,
            static_cast<unsigned long>(items_.size()));
        return {};
    }
    return items_[static_cast<size_t>(row)].filePath;
}

int CPlayListCtrl::GetItemStatus(int row) {
    if (row < 0 || row >= static_cast<int>(items_.size())) {
        Log(Warning, "CPlayListCtrl::GetItemStatus", "GetItemStatus not exist: %d", row);
        return -1;
    }
    return items_[static_cast<size_t>(row)].status;
}

bool CPlayListCtrl::SetItemConverting(int row) {
    const int status = GetItemStatus(row);
    if (status != Idle && status != Failed)
        return false;
    PlayItem& item = items_[static_cast<size_t>(row)];
    item.status = Converting;
    item.operationText = L"识别中";
    item.timeText.clear();
    item.failReason.clear();
    item.engineText.clear();  // a refused start has none; a started one is told its engine
    ShowReason(row);
    Invalidate();
    return true;
}

bool CPlayListCtrl::SetItemIdle(int row) {
    if (GetItemStatus(row) != Converting)
        return false;
    PlayItem& item = items_[static_cast<size_t>(row)];
    item.status = Idle;
    item.operationText = L"开始";
    item.progressText = L"0";
    item.elapsedSeconds = 0;
    Invalidate();
    return true;
}

bool CPlayListCtrl::SetItemFailed(int row, const std::wstring& reason) {
    if (GetItemStatus(row) != Converting)
        return false;
    items_[static_cast<size_t>(row)].progressText = L"0%";
    SetFailed(row, reason);
    Invalidate();
    return true;
}

void CPlayListCtrl::SetFailed(int row, std::wstring reason) {
    PlayItem& item = items_[static_cast<size_t>(row)];
    item.status = Failed;
    item.timeText = L"失败";
    item.operationText = L"重试";
    item.failReason = std::move(reason);
    ShowReason(row);
}

void CPlayListCtrl::ShowReason(int row) {
    const PlayItem& item = items_[static_cast<size_t>(row)];
    std::wstring tip = item.engineText.empty() ? std::wstring() : L"引擎：" + item.engineText;
    if (!item.failReason.empty())
        tip += (tip.empty() ? L"" : L"\n") + item.failReason;
    if (CListTextElementUI* element = GetItemAt(row))
        element->SetToolTip(QString::fromStdWString(tip));
}

std::wstring CPlayListCtrl::EngineText(EngineKind engine) {
    return engine == EngineKind::Local ? L"本机离线" : L"云端服务";
}

void CPlayListCtrl::SetItemEngine(int row, EngineKind engine) {
    if (GetItemStatus(row) < 0)
        return;
    items_[static_cast<size_t>(row)].engineText = EngineText(engine);
    ShowReason(row);
}

std::wstring CPlayListCtrl::GetItemFailReason(int row) {
    if (GetItemStatus(row) < 0)
        return {};
    return items_[static_cast<size_t>(row)].failReason;
}

void CPlayListCtrl::UpdateItemOutcome(const std::wstring& path, const JobOutcome& outcome,
                                      const PieceList& finished) {
    ApplyOutcome(path, outcome, finished, true);
}

void CPlayListCtrl::ApplyOutcome(const std::wstring& path, const JobOutcome& outcome,
                                 const PieceList& finished, bool engineKnown) {
    if (outcome.state == JobState::Unknown)
        return;  // a job removed meanwhile
    const int row = RowOf(path);
    if (row < 0) {
        Log(Warning, "CPlayListCtrl::UpdateItemOutcome", "no row for %s", WideToAnsi(path).c_str());
        return;
    }
    if (outcome.count <= 0) {
        Log(Warning, "CPlayListCtrl::UpdateItemOutcome", "bad count: %d", outcome.count);
        return;
    }
    PlayItem& item = items_[static_cast<size_t>(row)];
    if (engineKnown)
        item.engineText = EngineText(outcome.engine);
    const auto percent = [&outcome](size_t pieces) {
        return std::to_wstring(pieces * 100u / static_cast<unsigned>(outcome.count)) + L"%";
    };
    switch (outcome.state) {
        case JobState::Converting:
        case JobState::Joining:
            item.status = Converting;
            item.operationText = L"识别中";
            item.timeText.clear();
            item.failReason.clear();
            item.progressText = outcome.state == JobState::Joining ? L"合并中" : percent(finished.size());
            ShowReason(row);
            break;
        case JobState::Complete:
            item.status = Done;
            item.progressText = L"100%";
            item.operationText = L"完成";
            item.failReason.clear();
            item.durationSeconds = GetMediaDuration(AnsiToWide(outcome.audioFile));
            item.timeText = AnsiToWide(PubUtils::FormatDuration(item.durationSeconds));
            ShowReason(row);
            break;
        case JobState::Failed:
            item.progressText = percent(static_cast<size_t>(std::max(outcome.withAudio, 0)));
            SetFailed(row, AnsiToWide(outcome.Summary()));
            break;
        case JobState::Unknown:
            break;
    }
    Invalidate();
}

void CPlayListCtrl::UpdateItemStatus(const PieceList& vctInfo) {
    if (vctInfo.empty()) {
        Log(Warning, "CPlayListCtrl::UpdateItemStatus", "UpdateItemStatus vctInfo is empty");
        return;
    }
    const AudioPiece& first = *vctInfo.front();
    const std::wstring path = AnsiToWide(first.job);
    if (RowOf(path) < 0) {
        Log(Warning, "CPlayListCtrl::UpdateItemStatus", "UpdateItemStatus no found. %s", first.job.c_str());
        return;
    }
    if (first.count <= 0) {
        // No percentage can be had from it; the conversion manager never sends such a list.
        Log(Warning, "CPlayListCtrl::UpdateItemStatus", "UpdateItemStatus bad count: %d", first.count);
        return;
    }
    JobOutcome outcome;
    outcome.count = first.count;
    for (const auto& piece : vctInfo) {
        if (piece->code == 0)
            ++outcome.withAudio;
        else
            outcome.failedPieces.push_back({piece->index + 1, piece->error});
    }
    outcome.folder = WideToAnsi(PubUtils::CutString(AnsiToWide(first.file), L"/", true, true, false));
    if (static_cast<int>(vctInfo.size()) < first.count) {
        outcome.state = JobState::Converting;
        outcome.failedPieces.clear();
    } else if (outcome.failedPieces.empty()) {
        outcome.state = JobState::Complete;
        outcome.audioFile = outcome.folder + "/" + CAudioConvert::kAudioName;
    } else {
        outcome.state = JobState::Failed;
    }
    ApplyOutcome(path, outcome, vctInfo, false);
}

bool CPlayListCtrl::PtInItemColumn(CControlUI* row, int x, int y, bool operation) {
    if (!row || GetItemIndex(row) < 0)
        return false;
    // The point is in the window's client coordinates, as the row's "itemclick" reports it.
    QWidget* window = OwnerWindow() ? static_cast<QWidget*>(OwnerWindow()) : this->window();
    const QRect column = ColumnRect(operation ? 5 : 6);
    const QPoint columnLeft = window->mapFromGlobal(mapToGlobal(column.topLeft()));
    const QPoint rowTop = window->mapFromGlobal(row->mapToGlobal(QPoint(0, 0)));
    const QRect cell =
        QRect(columnLeft.x(), rowTop.y(), column.width(), row->height()).marginsRemoved(ItemTextPadding());
    return cell.contains(x, y);
}

void CPlayListCtrl::TickElapsed() {
    for (PlayItem& item : items_)
        if (item.status == Converting)
            ++item.elapsedSeconds;
    Invalidate();
}

QString CPlayListCtrl::GetItemText(CListTextElementUI* row, int index, int column) {
    std::wstring text = kUnknown;
    if (index < 0 || index >= static_cast<int>(items_.size())) {
        Log(Warning, "CPlayListCtrl::GetItemText", "row not eq data size: row: %d, size: %lu", index,
            static_cast<unsigned long>(items_.size()));
    } else {
        const PlayItem& item = items_[static_cast<size_t>(index)];
        switch (column) {
            case 0:
                text = item.fileName;
                break;
            case 1:
                text = item.fileType;
                break;
            case 2:
                text = item.timeText;
                break;
            case 3:
                text = item.progressText;
                break;
            case 4:
                text = item.status == Idle ? L"00:00"
                                           : AnsiToWide(PubUtils::FormatDuration(item.elapsedSeconds));
                break;
            case 5:
                text = item.operationText;
                break;
            case 6:
                text = item.deleteText;
                break;
            default:
                break;
        }
    }
    if (!row)
        return QString::fromStdWString(text);
    row->userData = QString::fromStdWString(text);
    return row->userData;
}

bool CPlayListCtrl::Remove(CControlUI* row) {
    return RemoveAt(GetItemIndex(row));
}

bool CPlayListCtrl::RemoveAt(int index) {
    if (index < 0 || index >= static_cast<int>(items_.size())) {
        Log(Warning, "CPlayListCtrl::RemoveAt", "row not eq data size: row: %d, size: %lu", index,
            static_cast<unsigned long>(items_.size()));
        return false;
    }
    items_.erase(items_.begin() + index);
    CListUI::RemoveAt(index);
    return true;
}

void CPlayListCtrl::RemoveAll() {
    items_.clear();
    CListUI::RemoveAll();
}
