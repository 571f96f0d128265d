/*
 * Turns a finished text's pieces into its deliverables. Finish joins the pieces that have audio,
 * and only for a whole text hands on to FinishWhole, which tags the result with chapter marks,
 * writes subtitles from pauses found in the joined audio, and cuts one tagged file per chapter.
 * Piece start times come from summed durations, measured from the file for pieces that carry none.
 * RemoveOldJobFiles clears an earlier run's outputs, and DeliverExtras copies subtitles and the
 * chapter folder beside a delivered mp3.
 */
#include "speech/finisher.h"

#include "core/helpers.h"
#include "core/logger.h"
#include "platform/error.h"
#include "platform/file_ops.h"
#include "speech/audio_tags.h"
#include "speech/speech_pauses.h"
#include "speech/subtitles.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace {

// The log keeps the tag these lines always had.
constexpr char kTag[] = "CAudioConvert::FinishResult";

// Matches the two result names, the join list, and piece files named by digits plus ".mp3",
// optionally with ".part" after it: "0007.mp3.part" strips to "0007.mp3" and passes, while
// "a7.mp3" and ".mp3" fail.
bool IsJobFileName(std::string_view name) {
    if (name == kAudioName || name == kPartialName || name == PubUtils::kJoinListName)
        return true;
    if (name.size() > 5 && name.substr(name.size() - 5) == ".part")
        name.remove_suffix(5);
    if (name.size() <= 4 || name.substr(name.size() - 4) != ".mp3")
        return false;
    return std::all_of(name.begin(), name.end() - 4, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Entries are removed by name relative to the open directory. A folder that cannot be opened is
// left alone, and unlink failures are ignored.
void RemoveOldJobFiles(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (dirent* entry = ::readdir(dir)) {
        if (IsJobFileName(entry->d_name))
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// Pieces without audio are left out of the join. A partial join reports only its file. joinError
// is filled only for a whole text, and the later steps run only when that join succeeded.
FinishResult JobFinisher::Finish(const FinishRequest& request) {
    FinishResult result;
    PieceList withAudio;
    for (const auto& piece : request.pieces)
        if (piece->HasAudio())
            withAudio.push_back(piece);
    const std::string output = request.whole ? kAudioName : kPartialName;
    const PubUtils::JoinResult joined =
        PubUtils::JoinPieces(withAudio, request.folder, output, request.stop.get(), starter_);
    result.joined = joined.ok;
    if (!request.whole) {
        if (joined.ok)
            result.partialFile = request.folder + "/" + output;
        return result;
    }
    result.joinError = joined.ok ? std::string() : joined.error;
    if (joined.ok)
        FinishWhole(request, result);
    return result;
}

void JobFinisher::FinishWhole(const FinishRequest& request, FinishResult& result) {
    const PieceList& pieces = request.pieces;
    const std::string& folder = request.folder;
    const std::string& title = request.title;
    platform::ProcessStop* stop = request.stop.get();
    // Where each piece begins in the joined audio: the exact lengths of the pieces before it.
    // Pieces from the cache are measured here; the others were when their audio arrived.
    std::vector<std::int64_t> durations;
    // starts holds one more entry than there are pieces: starts[k] is piece k's start in
    // microseconds, and starts.back() is the total length. For example, durations 2000000 and
    // 3000000 give starts 0, 2000000, 5000000.
    std::vector<std::int64_t> starts{0};
    for (const auto& piece : pieces) {
        std::int64_t duration = piece->durationUs;
        // A negative duration means the piece was never measured. The file is read whole with a 64
        // MiB limit passed to ReadWholeFile, and a failed read counts as zero length.
        if (duration < 0) {
            const auto bytes = platform::ReadWholeFile(piece->file, 64u << 20);
            duration = bytes ? PubUtils::Mp3DurationUs(*bytes) : 0;
        }
        durations.push_back(duration);
        starts.push_back(starts.back() + duration);
    }
    std::vector<PubUtils::Chapter> chapters = request.chapters;
    std::vector<int> firstPieces = request.firstPieces;
    // With no chapters, the whole text becomes one chapter named after the text and starting at
    // piece 0, so the tags and chapter files still get one entry.
    if (chapters.empty()) {
        chapters.push_back({title, 0});
        firstPieces = {0};
    }
    // Gives chapter i's start in milliseconds from its first piece's start. The index one past the
    // last chapter yields the total length, since the piece index falls back to pieces.size(), and
    // larger piece indexes are clamped.
    const auto startMs = [&](std::size_t chapter) {
        const std::size_t piece =
            chapter < firstPieces.size() ? static_cast<std::size_t>(firstPieces[chapter]) : pieces.size();
        return static_cast<std::uint32_t>(starts[std::min(piece, pieces.size())] / 1000);
    };
    // A book names itself; a plain text is named by its file.
    const TextInfo& info = request.info;
    const std::string& bookTitle = info.title.empty() ? title : info.title;
    // Both name fields get the book's title, and the whole file's number is 0 while chapter files
    // get 1, 2, and so on. Each chapter mark runs from its own start to the next chapter's start.
    PubUtils::AudioTags tags{bookTitle, bookTitle, 0, {}, info.author, info.cover, info.coverType};
    for (std::size_t i = 0; i < chapters.size(); ++i)
        tags.chapters.push_back({chapters[i].title, startMs(i), startMs(i + 1)});
    std::string error;
    // A failed tag write is only logged; the joined audio stays, and the result still counts as
    // joined.
    if (!PubUtils::WriteAudioTags(folder + "/" + kAudioName, tags, &error))
        Log(Warning, kTag, "cannot tag %s/%s: %s", folder.c_str(), kAudioName, error.c_str());

    if (request.subtitles) {
        std::vector<std::string> texts;
        for (const auto& piece : pieces)
            texts.push_back(piece->text);
        // MakeCues runs even when the pause search fails, with whatever pauses the search
        // returned.
        const PubUtils::PauseSearch search = PubUtils::FindPauses(folder, kAudioName, stop, starter_);
        if (!search.ok)
            Log(Warning, kTag, "the subtitles of %s follow the text's weights alone: %s", request.job.c_str(),
                search.error.c_str());
        const std::vector<PubUtils::Cue> cues = PubUtils::MakeCues(texts, durations, search.pauses);
        // Because of the short-circuit, the .lrc file is written only if the .srt one was. The log
        // shows the text for errno as it stands after the failing write.
        result.subtitlesWritten =
            platform::WriteFileAtomic(folder + "/audio.srt", PubUtils::ToSrt(cues), 0644) &&
            platform::WriteFileAtomic(folder + "/audio.lrc", PubUtils::ToLrc(cues), 0644);
        if (!result.subtitlesWritten)
            Log(Warning, kTag, "cannot write the subtitles of %s: %s", request.job.c_str(),
                platform::ErrorText(errno).c_str());
    }
    if (request.chapterFiles) {
        const std::string chapterFolder = folder + "/" + kChapterFolderName;
        platform::RemoveTree(chapterFolder);  // of an earlier conversion
        // If the folder cannot be made, no chapter is attempted and chapterFilesWritten stays
        // false.
        bool written = platform::MakeDirs(chapterFolder, 0755);
        // The loop stops at the first chapter that fails to join or tag, so later chapters are not
        // written. Chapter i spans pieces firstPieces[i] up to the next chapter's first piece, or
        // to the end. For example, firstPieces {0, 3} over 5 pieces give pieces 0-2 and 3-4.
        for (std::size_t i = 0; written && i < chapters.size(); ++i) {
            const std::size_t from = static_cast<std::size_t>(firstPieces[i]);
            const std::size_t to =
                i + 1 < firstPieces.size() ? static_cast<std::size_t>(firstPieces[i + 1]) : pieces.size();
            const PieceList part(pieces.begin() + static_cast<std::ptrdiff_t>(from),
                                 pieces.begin() + static_cast<std::ptrdiff_t>(to));
            // The name is relative to the job folder, so the join writes into the chapters folder
            // under it.
            const std::string name = std::string(kChapterFolderName) + "/" +
                                     PubUtils::ChapterFileName(static_cast<int>(i + 1), chapters[i].title);
            const PubUtils::JoinResult joined = PubUtils::JoinPieces(part, folder, name, stop, starter_);
            // The tag write is tried only after a successful join, and the log shows whichever of
            // the two errors applies.
            written = joined.ok && PubUtils::WriteAudioTags(folder + "/" + name,
                                                            {chapters[i].title,
                                                             bookTitle,
                                                             static_cast<int>(i + 1),
                                                             {},
                                                             info.author,
                                                             info.cover,
                                                             info.coverType},
                                                            &error);
            if (!written)
                Log(Warning, kTag, "cannot write the chapter file %s: %s", name.c_str(),
                    (joined.ok ? error : joined.error).c_str());
        }
        result.chapterFilesWritten = written;
    }
}

ExtrasDelivery DeliverExtras(const std::string& srtFile, const std::string& lrcFile,
                             const std::string& chapterFolder, const std::string& deliveredMp3,
                             std::set<std::string>& taken) {
    ExtrasDelivery delivery;
    // The folder and stem come from deliveredMp3: "/out/Book.mp3" gives folder "/out" and stem
    // "Book", and a bare "Book.mp3" gives folder ".".
    const std::size_t slash = deliveredMp3.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : deliveredMp3.substr(0, slash);
    std::string stem = deliveredMp3.substr(slash == std::string::npos ? 0 : slash + 1);
    stem.resize(stem.size() - PubUtils::FileExtension(stem).size());
    // Reads errno when called, so it runs right after the failing copy; target holds the name that
    // copy attempted.
    const auto failed = [&](const std::string& target) {
        delivery.failed.push_back(target + ": " + platform::ErrorText(errno));
    };
    std::string target;
    // An empty path means that extra was not made, so it is skipped. Each subtitle keeps its own
    // extension after the shared stem.
    for (const std::string& file : {srtFile, lrcFile}) {
        if (file.empty())
            continue;
        if (PubUtils::CopyToFreeName(file, folder, stem + std::string(PubUtils::FileExtension(file)), taken,
                                     target))
            delivery.files.push_back(target);
        else
            failed(target);
    }
    if (!chapterFolder.empty()) {
        if (PubUtils::CopyFolderToFreeName(chapterFolder, folder, stem, taken, target))
            delivery.chapterFolder = target;
        else
            failed(target);
    }
    for (const std::string& failure : delivery.failed)
        Log(Warning, "DeliverExtras", "cannot write %s", failure.c_str());
    return delivery;
}
