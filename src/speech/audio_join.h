#pragma once
// Joining a text's piece files into one MP3 in the job folder with ffmpeg. ffmpeg reads the
// pieces one after another from a list file (its concat demuxer), so any number of pieces joins
// within a small limit of open files and a short command line. Pieces of one format (MPEG version,
// layer, sample rate, mono or stereo) are joined by copying their frames; pieces that differ are
// re-encoded as MP3 at 37 kbit/s. The output appears under its final name only when ffmpeg exited 0
// and wrote a non-empty file; a failed or stopped join leaves no output and every piece file in
// place.

#include "platform/process.h"
#include "speech/audio_piece.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using PieceList = std::vector<std::shared_ptr<const AudioPiece>>;

namespace PubUtils {

inline constexpr char kJoinListName[] = "pieces.txt";

// ffmpeg beside the executable when it is there, else the one on PATH.
std::string FfmpegPath();

// Runs the joiner with the arguments in the folder and waits for it (or for `stop`); show routes
// its output to stderr (the "Debug" setting), else it is discarded.
platform::SpawnResult RunFfmpeg(const std::vector<std::string>& args, const std::string& folder, bool show,
                                platform::ProcessStop* stop = nullptr,
                                platform::ProcessStarter& starter = platform::DefaultProcessStarter());

// The list file's text: one "file 'N.mp3'" line per piece whose file exists, in index order.
std::string JoinList(const PieceList& pieces);
// The format of the first MPEG audio frame of a file (after an ID3v2 tag): version, layer,
// sample rate and channel count packed into one number; 0 when none is found.
unsigned Mp3FormatOf(const std::string& path);
// How long the MP3 data plays: its frames' samples over their rate, without an ID3v2 tag before
// and an ID3v1 tag after them, and without the Xing, Info or VBRI frame that describes the file.
std::int64_t Mp3DurationUs(std::string_view data);
// The joiner's arguments for writing `output` (a name in the job folder) from the list file,
// copying the frames or re-encoding them.
std::vector<std::string> JoinArguments(const std::string& output, bool copy);

struct JoinResult {
    bool ok = false;
    std::string error;  // why not, for the log and for a person
};

// Joins the pieces with a file into folder/output and waits; `stop` ends the joiner early.
JoinResult JoinPieces(const PieceList& pieces, const std::string& folder, const std::string& output,
                      platform::ProcessStop* stop = nullptr,
                      platform::ProcessStarter& starter = platform::DefaultProcessStarter());

}  // namespace PubUtils
