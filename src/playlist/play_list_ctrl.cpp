/*
 * Keeps a vector of PlayItem records in step with the list's row elements: record i is always row
 * i, and each add or remove changes both. Rows come in through AddRow from single files, the
 * chooser, drops, typed text or the store, and each batch that added or removed something ends
 * with SaveRows writing the path list to the store. A conversion moves a row through
 * SetItemConverting, then SetItemIdle or SetItemFailed for a refused start, or ApplyOutcome for
 * progress and the end; these set the status, cell texts and tooltip. Cells are drawn by the list
 * calling back GetItemText, so a record change shows only after Invalidate.
 */
#include "playlist/play_list_ctrl.h"

#include "books/book.h"

#include "core/helpers.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text_convert.h"
#include "playlist/media_duration.h"
#include "playlist/play_list_store.h"
#include "skinui/window_impl_base.h"

#include <QFileInfo>
#include <QRect>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <memory>

namespace {

using namespace std::string_literals;

// Shown in every cell of a row index that has no record.
const wchar_t kUnknown[] = L"unknown";

}  // namespace

// Example with a supported list of "txt" and "epub": the patterns become
// "*.txt;*.TXT;*.epub;*.EPUB".
std::wstring CPlayListCtrl::ChooserFilter() {
    // Native dialogs may match patterns case by case: each extension in both cases.
    std::wstring patterns;
    for (const std::string_view extension : books::SupportedExtensions()) {
        std::wstring lower(extension.begin(), extension.end());
        std::wstring upper = lower;
        // Upper-cases each wide character on its own; a character without an upper form stays as
        // it is.
        std::transform(upper.begin(), upper.end(), upper.begin(), [](wchar_t c) { return std::towupper(c); });
        // Only the first pattern has no ";" before it.
        patterns += (patterns.empty() ? L"*." : L";*.") + lower + L";*." + upper;
    }
    std::wstring filter = L"文本和电子书";
    // Description, a zero, the patterns, then two zeros: one ends the patterns and one ends the
    // whole filter.
    filter.push_back(L'\0');
    filter.append(patterns);
    filter.append(2, L'\0');
    return filter;
}

CPlayListCtrl::CPlayListCtrl(QWidget* parent) : CListUI(parent) {
    // The list asks this control for every cell's text through GetItemText.
    SetTextCallback(this);
}

// Linear search by exact, case-sensitive string equality, so one file under two spellings gets two
// rows; -1 when no row has the path.
int CPlayListCtrl::RowOf(const std::wstring& path) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].filePath == path)
            return static_cast<int>(i);
    return -1;
}

bool CPlayListCtrl::AddRow(const std::wstring& path, bool typed) {
    // Rejecting a duplicate first keeps every path in items_ unique, which RowOf and the store
    // rely on.
    if (RowOf(path) >= 0)
        return false;
    // A new record starts Idle with zero progress and zero elapsed seconds; typed marks a text
    // whose file is deleted with the row.
    PlayItem item;
    item.filePath = path;
    item.fileName = PubUtils::CutString(path, L"/", true, false, false);
    item.fileType = PubUtils::CutString(path, L".", true, false, true);
    item.progressText = L"0";
    item.operationText = L"开始";
    item.deleteText = L"删除";
    item.typed = typed;
    items_.push_back(std::move(item));
    // The element stays owned by the unique_ptr until AddAt succeeds, so a refused insert deletes
    // it here.
    auto row = std::make_unique<CListTextElementUI>(this);
    // Appending at GetCount() gives the element the same index as the record just pushed.
    if (!AddAt(row.get(), GetCount())) {
        items_.pop_back();  // records and rows stay in step
        return false;
    }
    row.release();
    return true;
}

void CPlayListCtrl::AddPlayFile(const std::wstring& path) {
    // A duplicate path adds nothing and writes nothing.
    if (AddRow(path, false))
        SaveRows();
}

void CPlayListCtrl::SetStore(PlayListStore* store) {
    store_ = store;
}

void CPlayListCtrl::SaveRows() {
    // Without a store nothing is kept between runs; the rows still work on screen.
    if (!store_)
        return;
    std::vector<PlayListStore::Row> rows;
    rows.reserve(items_.size());
    for (const PlayItem& item : items_)
        rows.push_back({WideToAnsi(item.filePath), item.typed});
    store_->Save(rows);  // a failure is logged; the rows on screen stay as they are
}

int CPlayListCtrl::RestoreRows() {
    if (!store_)
        return 0;
    // Texts left in the folder without a row (a rows file set aside) are not written over either.
    int highest = store_->HighestTextNumber();
    int added = 0;
    for (const PlayListStore::Row& row : store_->Load()) {
        const std::wstring path = AnsiToWide(row.path);
        // A path already in the list is skipped and not counted in the result.
        if (!AddRow(path, row.typed))
            continue;
        ++added;
        if (row.typed)
            highest = std::max(highest, TypedTextNumber(row.path.substr(row.path.find_last_of('/') + 1)));
        if (row.missing) {
            // The row just appended is the last one, so its index is GetCount() - 1.
            const int index = GetCount() - 1;
            items_[static_cast<size_t>(index)].progressText = L"0%";
            SetFailed(index, L"文件已不存在：" + path);
        }
    }
    // The counter only grows. Example: counter 3, highest restored or on disk 7, so the next typed
    // text is 8; with nothing typed and an empty folder, highest 0 leaves the counter at 1.
    textCounter_ = std::max(textCounter_, highest + 1);
    // One repaint for the whole batch.
    Invalidate();
    return added;
}

bool CPlayListCtrl::AddChosenFile(const std::wstring& path) {
    // The cap counts every row present, typed and restored ones too, so 100 rows block any further
    // add here. AddRow runs last, so a capped or empty path never makes a record.
    return !path.empty() && GetCount() < kMaxChosenRows && AddRow(path, false);
}

void CPlayListCtrl::SelectPlayFiles(const FileChooser& chooser, QWidget* owner) {
    // A null chooser does nothing; there is no dialog to show.
    if (!chooser)
        return;
    if (!owner)
        owner = OwnerWindow() ? static_cast<QWidget*>(OwnerWindow()) : window();
    bool added = false;
    for (const std::wstring& path : chooser(owner))
        added = AddChosenFile(path) || added;
    if (added)
        SaveRows();  // once for the lot: every write waits for the disk
}

bool CPlayListCtrl::AddDroppedFiles(const QStringList& paths) {
    bool added = false;
    for (const QString& path : paths) {
        // A folder or a vanished file would only fail later, when its conversion starts.
        if (!IsTextFileName(path) || !QFileInfo(path).isFile())
            continue;
        added = AddChosenFile(path.toStdWString()) || added;
    }
    if (added)
        SaveRows();
    return added;
}

// Qt's path goes to the books module as a UTF-8 std::string.
bool CPlayListCtrl::IsTextFileName(const QString& path) {
    return books::IsSupportedFileName(path.toStdString());
}

int CPlayListCtrl::AddPlayText(const std::wstring& text) {
    // The number is taken before the file is opened, so a failed open leaves a gap in the
    // numbering.
    const int n = textCounter_++;
    const std::string path = store_ ? store_->TextPath(n) : PubUtils::GetTempDir() + "/" + TypedTextName(n);
    // "wb+" truncates any file already at this path.
    std::FILE* file = std::fopen(path.c_str(), "wb+");
    if (!file) {
        Log(Warning, "CPlayListCtrl::AddPlayText", "fopen %s failed.", path.c_str());
        return -1;
    }
    const std::string bytes = WideToAnsi(text);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    // AddRow appends, so the count before it is the new row's index. Example: 3 rows present gives
    // 3.
    const int before = GetCount();
    // A path that already has a row returns -1 after its file was written.
    if (!AddRow(AnsiToWide(path), true))
        return -1;
    SaveRows();
    return before;
}

std::wstring CPlayListCtrl::GetItemFile(int row) {
    // Out-of-range rows, negative ones included, log and give an empty path.
    if (row < 0 || row >= static_cast<int>(items_.size())) {
        Log(Warning, "CPlayListCtrl::GetItemFile", "row not eq data size: row: %d, size: %lu", row,
            static_cast<unsigned long>(items_.size()));
        return {};
    }
    return items_[static_cast<size_t>(row)].filePath;
}

int CPlayListCtrl::GetItemStatus(int row) {
    // -1 for an out-of-range row; other methods use a negative status as their bounds check.
    if (row < 0 || row >= static_cast<int>(items_.size())) {
        Log(Warning, "CPlayListCtrl::GetItemStatus", "GetItemStatus not exist: %d", row);
        return -1;
    }
    return items_[static_cast<size_t>(row)].status;
}

bool CPlayListCtrl::SetItemConverting(int row) {
    // An out-of-range row gives -1 and is refused here, which also guards the index below.
    // Converting and Done rows are refused too.
    const int status = GetItemStatus(row);
    if (status != Idle && status != Failed)
        return false;
    PlayItem& item = items_[static_cast<size_t>(row)];
    item.status = Converting;
    item.operationText = L"识别中";
    // The failure mark in the time cell, the reason and the engine go; with both tooltip parts
    // empty ShowReason clears the tooltip.
    item.timeText.clear();
    item.failReason.clear();
    item.engineText.clear();  // a refused start has none; a started one is told its engine
    ShowReason(row);
    Invalidate();
    return true;
}

bool CPlayListCtrl::SetItemIdle(int row) {
    // Only a Converting row goes back; it gets the same progress and elapsed time as a new row.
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
    // The Converting check also bounds-checks row for SetFailed, which does none of its own.
    if (GetItemStatus(row) != Converting)
        return false;
    items_[static_cast<size_t>(row)].progressText = L"0%";
    SetFailed(row, reason);
    Invalidate();
    return true;
}

void CPlayListCtrl::SetFailed(int row, std::wstring reason) {
    // No bounds check: every caller has checked row through GetItemStatus or has just appended it.
    PlayItem& item = items_[static_cast<size_t>(row)];
    item.status = Failed;
    item.timeText = L"失败";
    item.operationText = L"重试";
    item.failReason = std::move(reason);
    ShowReason(row);
}

// Example: engine set and reason "x" give two lines, the engine line then "x"; with only a reason
// the tooltip is the reason alone; with neither it is empty.
void CPlayListCtrl::ShowReason(int row) {
    const PlayItem& item = items_[static_cast<size_t>(row)];
    std::wstring tip = item.engineText.empty() ? std::wstring() : L"引擎：" + item.engineText;
    if (!item.failReason.empty())
        tip += (tip.empty() ? L"" : L"\n") + item.failReason;
    // A row with no element gets no tooltip; the record still keeps both texts.
    if (CListTextElementUI* element = GetItemAt(row))
        element->SetToolTip(QString::fromStdWString(tip));
}

std::wstring CPlayListCtrl::EngineText(EngineKind engine) {
    // Any kind other than Local reads as the cloud service.
    return engine == EngineKind::Local ? L"本机离线" : L"云端服务";
}

void CPlayListCtrl::SetItemEngine(int row, EngineKind engine) {
    // Only the tooltip changes; the status and cells stay as they are.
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
    // A JobOutcome carries its engine, so the row's engine text is replaced.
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
    // Checked before the percent lambda divides by count.
    if (outcome.count <= 0) {
        Log(Warning, "CPlayListCtrl::UpdateItemOutcome", "bad count: %d", outcome.count);
        return;
    }
    PlayItem& item = items_[static_cast<size_t>(row)];
    if (engineKnown)
        item.engineText = EngineText(outcome.engine);
    // Integer percent, rounded down. Example: 3 of 7 pieces is 300 / 7 = 42, shown as "42%".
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
            // While the pieces are joined the progress cell shows the joining text instead of a
            // percentage.
            item.progressText = outcome.state == JobState::Joining ? L"合并中" : percent(finished.size());
            ShowReason(row);
            break;
        case JobState::Complete:
            item.status = Done;
            item.progressText = L"100%";
            item.operationText = L"完成";
            item.failReason.clear();
            // The result's length is read from the audio file and shown in the time cell.
            item.durationSeconds = GetMediaDuration(AnsiToWide(outcome.audioFile));
            item.timeText = AnsiToWide(PubUtils::FormatDuration(item.durationSeconds));
            ShowReason(row);
            break;
        case JobState::Failed:
            // A failed job shows the share of pieces that produced audio, a negative count taken
            // as 0. Example: 5 of 8 gives "62%".
            item.progressText = percent(static_cast<size_t>(std::max(outcome.withAudio, 0)));
            SetFailed(row, AnsiToWide(outcome.Summary()));
            break;
        case JobState::Unknown:
            break;
    }
    Invalidate();
}

// Builds a JobOutcome from the pieces finished so far and applies it like one from the conversion
// manager, without an engine.
void CPlayListCtrl::UpdateItemStatus(const PieceList& vctInfo) {
    if (vctInfo.empty()) {
        Log(Warning, "CPlayListCtrl::UpdateItemStatus", "UpdateItemStatus vctInfo is empty");
        return;
    }
    // The first piece gives the job path, piece count and folder for the whole list.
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
        // Code 0 is a piece with audio; any other is a failed piece, recorded with its 1-based
        // number and failure.
        if (piece->code == 0)
            ++outcome.withAudio;
        else
            outcome.failedPieces.push_back({piece->index + 1, piece->failure});
    }
    outcome.folder = WideToAnsi(PubUtils::CutString(AnsiToWide(first.file), L"/", true, true, false));
    // Fewer pieces than count means the job is still running and failures are dropped until all
    // are in. Example: count 10 with 6 pieces is Converting at "60%"; all 10 with none failed is
    // Complete; all 10 with some failed is Failed.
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
    // Columns 5 and 6 are the same operation and delete columns GetItemText fills.
    const QRect column = ColumnRect(operation ? 5 : 6);
    // The column's x comes from the list's header and the y from the row, both carried through
    // global coordinates into the window's client coordinates.
    const QPoint columnLeft = window->mapFromGlobal(mapToGlobal(column.topLeft()));
    const QPoint rowTop = window->mapFromGlobal(row->mapToGlobal(QPoint(0, 0)));
    // The cell is the column's width by the row's height, less the item text padding, so a click
    // on the padding is outside.
    const QRect cell =
        QRect(columnLeft.x(), rowTop.y(), column.width(), row->height()).marginsRemoved(ItemTextPadding());
    return cell.contains(x, y);
}

void CPlayListCtrl::TickElapsed() {
    // Only Converting rows count; Failed and Done rows keep the seconds they had.
    for (PlayItem& item : items_)
        if (item.status == Converting)
            ++item.elapsedSeconds;
    // Repaints every tick, also when no row is converting.
    Invalidate();
}

QString CPlayListCtrl::GetItemText(CListTextElementUI* row, int index, int column) {
    // An out-of-range index shows kUnknown in every column.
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
                // An Idle row shows zero time, whatever elapsedSeconds holds.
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
    // The text is kept in the row's userData and returned from there; without a row it is returned
    // directly.
    row->userData = QString::fromStdWString(text);
    return row->userData;
}

bool CPlayListCtrl::Remove(CControlUI* row) {
    // The element's index goes to RemoveAt, which refuses and logs any index outside the records.
    return RemoveAt(GetItemIndex(row));
}

bool CPlayListCtrl::RemoveAt(int index) {
    if (index < 0 || index >= static_cast<int>(items_.size())) {
        Log(Warning, "CPlayListCtrl::RemoveAt", "row not eq data size: row: %d, size: %lu", index,
            static_cast<unsigned long>(items_.size()));
        return false;
    }
    // Moved out before erasing so the path and typed flag are still there to delete the text file.
    const PlayItem removed = std::move(items_[static_cast<size_t>(index)]);
    items_.erase(items_.begin() + index);
    // The element goes at the same index so records and rows stay in step.
    CListUI::RemoveAt(index);
    // The rows first: a crash in between leaves a stray text, not a row without its file.
    SaveRows();
    if (store_ && removed.typed)
        store_->RemoveText(WideToAnsi(removed.filePath));
    return true;
}

void CPlayListCtrl::RemoveAll() {
    std::vector<PlayItem> removed;
    // The swap empties items_ while keeping the records for the text files to delete.
    removed.swap(items_);
    CListUI::RemoveAll();
    // Rows are saved before any text file is deleted, in the same order as RemoveAt.
    SaveRows();
    if (store_)
        for (const PlayItem& item : removed)
            if (item.typed)
                store_->RemoveText(WideToAnsi(item.filePath));
}
