#pragma once
// The play list: one row per text to convert, in the order added, keyed by the text file's full
// path (no two rows share one). It shows each row's name, type, result duration, progress, time
// spent and its start and delete cells. Resting the pointer on a row names the engine its conversion
// uses and, for a failed row, why it failed. With a store given by its owner, the rows outlive the run:
// every added or deleted row writes them to it, and typed texts live in its folder until their row
// is deleted. The main window drives it. UI thread only.

#include "skinui/skin_list.h"
#include "speech/audio_convert.h"
#include "speech/audio_join.h"

#include <QStringList>

#include <functional>
#include <string>
#include <vector>

class PlayListStore;
class QWidget;

enum PlayItemStatus { Idle = 0, Converting = 1, Done = 2, Failed = 3 };

struct PlayItem {
    std::wstring fileName;
    std::wstring fileType;
    std::wstring timeText;
    std::wstring progressText;
    int elapsedSeconds = 0;
    std::wstring operationText;
    std::wstring deleteText;
    int durationSeconds = 0;
    std::wstring filePath;
    int status = Idle;
    std::wstring failReason;  // why a Failed row failed, for its tooltip
    std::wstring engineText;  // the engine of the row's conversion, for its tooltip; empty before one
    bool typed = false;       // a typed text, whose file goes with the row
};

class CPlayListCtrl : public CListUI, public IListCallbackUI {
    Q_OBJECT
public:
    // The skin's class name for this control.
    static constexpr const char* kSkinClass = "CPlayListCtrl";
    // More rows than this are not added from the file dialog or a drop.
    static constexpr int kMaxChosenRows = 100;
    // How the file chooser given to SelectPlayFiles is to show its dialog.
    static constexpr wchar_t kChooserTitle[] = L"选择文件";
    // In OpenFileDialog's form: description and pattern, each ended by a zero, and one more.
    static std::wstring ChooserFilter();

    // The chosen files' full paths in the dialog's order; none when cancelled.
    using FileChooser = std::function<std::vector<std::wstring>(QWidget* owner)>;

    explicit CPlayListCtrl(QWidget* parent = nullptr);

    void AddPlayFile(const std::wstring& path);
    // Asks the chooser for files and adds them in its order; its dialog belongs to owner, or to
    // this list's window without one.
    void SelectPlayFiles(const FileChooser& chooser, QWidget* owner = nullptr);
    // Files dropped onto the window; only existing texts and books. True when a row was added.
    bool AddDroppedFiles(const QStringList& paths);
    // A name that makes a dropped file a text: ".txt" or a book's extension, in any case.
    static bool IsTextFileName(const QString& path);
    // Saves the text as a file of its own, in the store's folder or else the work folder, and adds
    // it: the new row's number, or -1.
    int AddPlayText(const std::wstring& text);

    // Keeps the rows in the store from now on (nullptr: nowhere). The store outlives its use here.
    void SetStore(PlayListStore* store);
    // Adds the store's rows after the present ones, each Idle; a row whose file is gone comes back
    // Failed and says so on hover. Typed texts count on after the highest number that came back or
    // lies in the store's folder. The number of rows added.
    int RestoreRows();

    std::wstring GetItemFile(int row);
    int GetItemStatus(int row);
    // True when an Idle or Failed row became Converting; a Failed row keeps its progress and time.
    bool SetItemConverting(int row);
    // A start that was refused: true when a Converting row became Idle again.
    bool SetItemIdle(int row);
    // A start that was refused, with the reason for the user: true when a Converting row became
    // Failed.
    bool SetItemFailed(int row, const std::wstring& reason);
    // The job's outcome as the conversion manager gives it, with its finished pieces for the
    // progress; the row keyed by path follows it. An Unknown outcome changes nothing.
    void UpdateItemOutcome(const std::wstring& path, const JobOutcome& outcome, const PieceList& finished);
    // The finished pieces of one job, sorted by index: a piece whose final attempt failed fails the
    // row once all are finished; otherwise the row is Done with the job folder's "audio.mp3".
    void UpdateItemStatus(const PieceList& vctInfo);
    std::wstring GetItemFailReason(int row);
    // The engine the row's text is converted with, as its tooltip names it.
    void SetItemEngine(int row, EngineKind engine);
    static std::wstring EngineText(EngineKind engine);
    // Whether (x, y), in the window's client coordinates, lies in the row's operation cell
    // (operation true) or delete cell.
    bool PtInItemColumn(CControlUI* row, int x, int y, bool operation);
    // Once a second: Converting rows count one more second.
    void TickElapsed();

    QString GetItemText(CListTextElementUI* row, int index, int column) override;
    bool Remove(CControlUI* row) override;
    bool RemoveAt(int index) override;
    void RemoveAll() override;

private:
    // False for a path that has a row already or a row the framework refuses.
    bool AddRow(const std::wstring& path, bool typed);
    void SaveRows();
    bool AddChosenFile(const std::wstring& path);
    int RowOf(const std::wstring& path) const;
    // A piece list does not tell the engine: without one the row keeps the engine it shows.
    void ApplyOutcome(const std::wstring& path, const JobOutcome& outcome, const PieceList& finished,
                      bool engineKnown);
    void SetFailed(int row, std::wstring reason);
    // The tooltip of the row's element follows its record.
    void ShowReason(int row);

    std::vector<PlayItem> items_;
    int textCounter_ = 1;
    PlayListStore* store_ = nullptr;
};
