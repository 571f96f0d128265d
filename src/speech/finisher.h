#pragma once
// What happens to a text once its pieces are done: the pieces with audio are joined with ffmpeg
// into "audio.mp3" (or, for a text that failed, "partial.mp3"); a whole result gets its title and
// chapter marks (from where each chapter's first piece begins, by the exact lengths of the pieces
// before it), and the subtitles and per-chapter files its text asked for. What fails beyond the
// join itself is logged and left out. And where a delivered result goes, its extras go beside it.
//
// The finisher works on a snapshot of the text (FinishRequest) and touches nothing else, so it runs
// on any thread without its owner's lock; the request's stop ends its ffmpeg runs at once.

#include "platform/process.h"
#include "speech/audio_join.h"
#include "speech/chapters.h"
#include "speech/job_text.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

inline constexpr char kAudioName[] = "audio.mp3";
inline constexpr char kPartialName[] = "partial.mp3";
inline constexpr char kChapterFolderName[] = "chapters";

struct FinishRequest {
    std::string job;                          // the job key, for the log
    std::string folder;                       // the job folder
    std::string title;                        // the text's name, for the tags
    PieceList pieces;                         // every piece of the text, by index
    bool whole = false;                       // every piece has audio: a result, not a partial join
    std::vector<PubUtils::Chapter> chapters;  // none: the text is one chapter
    std::vector<int> firstPieces;             // of each chapter
    TextInfo info;                            // a book's: title, artist and album tags and cover
    bool subtitles = false;
    bool chapterFiles = false;
    std::shared_ptr<platform::ProcessStop> stop;
};

struct FinishResult {
    bool joined = false;
    std::string joinError;    // why not, when not joined
    std::string partialFile;  // folder + "/partial.mp3" when a partial join succeeded
    bool subtitlesWritten = false;
    bool chapterFilesWritten = false;
};

class JobFinisher {
public:
    explicit JobFinisher(platform::ProcessStarter& starter) : starter_(starter) {}

    FinishResult Finish(const FinishRequest& request);

private:
    void FinishWhole(const FinishRequest& request, FinishResult& result);

    platform::ProcessStarter& starter_;
};

// Result and piece files of an earlier conversion in the job folder, which would otherwise be
// joined into the new result.
void RemoveOldJobFiles(const std::string& folder);

// Where the extras of a Complete text went when its audio was delivered as `deliveredMp3`.
struct ExtrasDelivery {
    std::vector<std::string> files;   // "name.srt", "name.lrc"
    std::string chapterFolder;        // the folder "name" with the chapter files
    std::vector<std::string> failed;  // the target and why, for the log and the user
};
// Copies the subtitle files and the chapter folder beside `deliveredMp3`, named after it
// (name.srt, name.lrc, a folder "name"), never over anything: a taken name gets " (2)", ...
ExtrasDelivery DeliverExtras(const std::string& srtFile, const std::string& lrcFile,
                             const std::string& chapterFolder, const std::string& deliveredMp3,
                             std::set<std::string>& taken);
