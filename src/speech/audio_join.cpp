/*
 * Finds ffmpeg, writes the concat list of the piece files that exist, reads MPEG audio frame
 * headers to tell whether pieces share one format and how long MP3 data plays, and runs the join.
 * JoinPieces drives the rest: it clears old output, writes the list with JoinList, chooses copying
 * or re-encoding from Mp3FormatOf of each existing piece, builds arguments with JoinArguments and
 * runs them through RunFfmpeg in the job folder. ffmpeg writes to the output name plus ".part",
 * which is renamed to the output only after every check passes. Mp3FormatOf and Mp3DurationUs both
 * use AudioStart to skip a leading ID3v2 tag.
 */
#include "speech/audio_join.h"

#include "core/logger.h"
#include "core/paths.h"
#include "core/settings.h"
#include "platform/error.h"
#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace PubUtils {

std::string FfmpegPath() {
    const std::string beside = GetExeDir() + "/ffmpeg";
    // X_OK requires the file to exist and be executable by this process; otherwise the bare name
    // leaves the lookup to PATH when the process is started.
    return ::access(beside.c_str(), X_OK) == 0 ? beside : std::string("ffmpeg");
}

platform::SpawnResult RunFfmpeg(const std::vector<std::string>& args, const std::string& folder, bool show,
                                platform::ProcessStop* stop, platform::ProcessStarter& starter) {
    platform::SpawnRequest request;
    request.program = FfmpegPath();
    request.args = args;
    request.workingDir = folder;
    request.output = show ? platform::OutputRouting::ToStderr : platform::OutputRouting::ToNull;
    request.stop = stop;
    return starter.RunAndWait(request);
}

std::string JoinList(const PieceList& pieces) {
    std::string list;
    for (const auto& piece : pieces) {
        // Names are relative (index + 1, then .mp3) because RunFfmpeg runs ffmpeg with the job
        // folder as working directory; a piece whose file is missing is left out, so the list can
        // be empty.
        if (platform::PathExists(piece->file))
            list += "file '" + std::to_string(piece->index + 1) + ".mp3'\n";
    }
    return list;
}

namespace {

// Where the audio begins: after an ID3v2 tag (and its footer), else at 0.
std::size_t AudioStart(std::string_view data) {
    if (data.size() < 10 || !data.starts_with("ID3"))
        return 0;
    const auto byte = [&](std::size_t i) {
        return static_cast<std::size_t>(static_cast<unsigned char>(data[i]));
    };
    // The four size bytes are synchsafe, seven bits each: bytes 00 00 02 01 give 2 << 7 | 1 = 257,
    // so audio starts at 10 + 257 = 267, or at 277 when flag 0x10 of byte 5 adds the 10-byte
    // footer.
    return 10 + ((byte(6) & 0x7F) << 21 | (byte(7) & 0x7F) << 14 | (byte(8) & 0x7F) << 7 | (byte(9) & 0x7F)) +
           ((byte(5) & 0x10) ? 10 : 0);
}

// Whether the four bytes at `at` of the frame body are `tag`; false where the body is too short.
bool TagAt(std::string_view body, std::size_t at, std::string_view tag) {
    return at + tag.size() <= body.size() && body.substr(at, tag.size()) == tag;
}

}  // namespace

unsigned Mp3FormatOf(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // Only the first 64 KiB are read, so a first frame beyond that, as after a larger ID3v2 tag,
    // is not found and the result is 0.
    unsigned char head[65536];
    ssize_t got = 0;
    while (got < static_cast<ssize_t>(sizeof head)) {
        const ssize_t n = ::read(fd, head + got, sizeof head - static_cast<size_t>(got));
        // A read interrupted by a signal is retried; end of file or any other error ends reading
        // with what was got so far.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    ::close(fd);
    const auto size = static_cast<size_t>(got);
    size_t at = AudioStart(std::string_view(reinterpret_cast<const char*>(head), size));
    // Each byte is tried as a sync in turn and the first header with no reserved field wins;
    // bitrate index 0 is accepted here.
    for (; at + 4 <= size; ++at) {
        if (head[at] != 0xFF || (head[at + 1] & 0xE0) != 0xE0)
            continue;
        const unsigned version = (head[at + 1] >> 3) & 3;  // 1 is reserved
        const unsigned layer = (head[at + 1] >> 1) & 3;    // 0 is reserved
        const unsigned bitrate = head[at + 2] >> 4;        // 15 is invalid
        const unsigned rate = (head[at + 2] >> 2) & 3;     // 3 is reserved
        if (version == 1 || layer == 0 || bitrate == 15 || rate == 3)
            continue;
        const unsigned channels = (head[at + 3] >> 6) == 3 ? 1 : 2;
        // Bitrate and padding are left out, so pieces that differ only in bitrate still count as
        // one format. MPEG-1 Layer III at 44.1 kHz in stereo: 0x1000 | 3 << 8 | 1 << 6 | 0 << 4 |
        // 2 = 0x1342.
        return 0x1000 | version << 8 | layer << 6 | rate << 4 | channels;
    }
    return 0;
}

namespace {

// Filled by ReadFrameHeader for Mp3DurationUs, which needs a frame's length to step to the next
// one, its samples and rate for the time, and sideInfo to find a description tag.
struct FrameHeader {
    std::size_t bytes = 0;  // the whole frame
    unsigned samples = 0;   // per frame
    unsigned sampleRate = 0;
    std::size_t sideInfo = 0;  // bytes after the header, before a Xing or Info tag
};

// The frame header at `at`, when four bytes there form one whose length is known.
bool ReadFrameHeader(std::string_view data, std::size_t at, FrameHeader& frame) {
    if (at + 4 > data.size())
        return false;
    const auto* head = reinterpret_cast<const unsigned char*>(data.data() + at);
    if (head[0] != 0xFF || (head[1] & 0xE0) != 0xE0)
        return false;
    const unsigned version = (head[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const unsigned layer = (head[1] >> 1) & 3;    // 3: I, 2: II, 1: III
    const unsigned bitrateIndex = head[2] >> 4;
    const unsigned rateIndex = (head[2] >> 2) & 3;
    // Bitrate index 0 is refused here, unlike in Mp3FormatOf, because no frame length can be
    // computed from it.
    if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return false;
    static constexpr unsigned kBitrates[5][16] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // MPEG-1 I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // MPEG-1 II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // MPEG-1 III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},     // MPEG-2 I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},          // MPEG-2 II, III
    };
    static constexpr unsigned kRates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const unsigned table = mpeg1 ? 3 - layer : (layer == 3 ? 3 : 4);
    const unsigned bitrate = kBitrates[table][bitrateIndex] * 1000;
    // The rates are MPEG-1's; MPEG-2 halves them and MPEG-2.5 quarters them, so index 0 gives
    // 22050 or 11025.
    frame.sampleRate = kRates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const unsigned padding = (head[2] >> 1) & 1;
    const bool mono = (head[3] >> 6) == 3;
    if (layer == 3) {
        frame.samples = 384;
        frame.bytes = (12 * bitrate / frame.sampleRate + padding) * 4;
    } else {
        frame.samples = layer == 2 || mpeg1 ? 1152 : 576;
        // Integer arithmetic in this order: MPEG-1 Layer III at 128 kbit/s and 44100 Hz gives 1152
        // / 8 × 128000 / 44100 = 417 bytes, 418 with padding.
        frame.bytes = frame.samples / 8 * bitrate / frame.sampleRate + padding;
    }
    // Only Layer III has side information between header and data; its size depends on version and
    // channel mode, and a Xing or Info tag follows it.
    frame.sideInfo = layer != 1 ? 0 : mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    // At least four bytes means the scan in Mp3DurationUs always moves forward.
    return frame.bytes >= 4;
}

}  // namespace

std::int64_t Mp3DurationUs(std::string_view data) {
    std::size_t at = AudioStart(data);
    double seconds = 0;
    bool first = true;
    FrameHeader frame;
    while (at + 4 <= data.size()) {
        if (!ReadFrameHeader(data, at, frame)) {
            // Outside a frame, "TAG" marks a trailing ID3v1 tag and ends the scan, so its bytes
            // are not searched for syncs.
            if (data.substr(at, 3) == "TAG")
                break;
            ++at;  // not a frame here: look for the next sync
            continue;
        }
        // A Xing, Info or VBRI tag in the first frame describes the file; players do not play it.
        const std::string_view body = data.substr(at + 4, frame.bytes > 4 ? frame.bytes - 4 : 0);
        // Only the first frame read can be a description frame; VBRI sits 32 bytes after the
        // header whatever the side information.
        const bool described = first && (TagAt(body, frame.sideInfo, "Xing") ||
                                         TagAt(body, frame.sideInfo, "Info") || TagAt(body, 32, "VBRI"));
        if (!described)
            seconds += static_cast<double>(frame.samples) / frame.sampleRate;
        first = false;
        at += frame.bytes;
    }
    return std::llround(seconds * 1e6);
}

std::vector<std::string> JoinArguments(const std::string& output, bool copy) {
    // -y lets ffmpeg overwrite a leftover .part file; the concat demuxer reads the list named
    // kJoinListName relative to the working folder.
    std::vector<std::string> args{"-y", "-f", "concat", "-i", kJoinListName};
    if (copy)
        args.insert(args.end(), {"-c", "copy"});
    else
        args.insert(args.end(), {"-acodec", "mp3", "-b:a", "37k"});
    // The output's name does not end in ".mp3" while it is written, hence the explicit format.
    args.insert(args.end(), {"-f", "mp3", output + ".part"});
    return args;
}

JoinResult JoinPieces(const PieceList& pieces, const std::string& folder, const std::string& output,
                      platform::ProcessStop* stop, platform::ProcessStarter& starter) {
    const std::string target = folder + "/" + output;
    const std::string partial = target + ".part";
    // A result of an earlier conversion must not pass for this one when the join fails.
    ::unlink(target.c_str());
    ::unlink(partial.c_str());
    const std::string list = JoinList(pieces);
    // An empty list means no piece file exists; nothing is started, and the old output is already
    // gone.
    if (list.empty())
        return {false, "没有可合并的音频片段"};
    if (!platform::WriteFileAtomic(folder + "/" + kJoinListName, list, 0644)) {
        const std::string why = platform::ErrorText(errno);
        Log(Warning, "PubUtils::JoinPieces", "the join list in %s cannot be written: %s", folder.c_str(),
            why.c_str());
        return {false, "无法写入合并列表：" + why};
    }
    const bool show = ReadSetting(Setting::Debug) != 0;
    // Frames of one format join by copying: no second loss of quality, and far faster.
    unsigned format = 0;
    bool copy = true;
    // Each existing piece is compared with the one before it; an unreadable format or the first
    // change ends the loop with copy false, so formats 0x1342, 0x1342, 0x1341 re-encode at the
    // third piece.
    for (const auto& piece : pieces) {
        if (!platform::PathExists(piece->file))
            continue;
        const unsigned own = Mp3FormatOf(piece->file);
        copy = own != 0 && (format == 0 || own == format);
        format = own;
        if (!copy)
            break;
    }
    const platform::SpawnResult result = RunFfmpeg(JoinArguments(output, copy), folder, show, stop, starter);
    JoinResult joined;
    struct stat info {};
    // The checks run in this order so that a stop is reported as a stop whatever exit code the
    // stopped ffmpeg leaves, and the size is checked only after a clean exit.
    if (!result.started) {
        const std::string tool = FfmpegPath();
        const std::string why = platform::ErrorText(result.error);
        Log(Warning, "PubUtils::JoinPieces", "the joiner %s could not be started: %s", tool.c_str(),
            why.c_str());
        joined.error = "无法启动 ffmpeg：" + why;
    } else if (stop && stop->Stopped()) {
        Log(Warning, "PubUtils::JoinPieces", "the join in %s was stopped", folder.c_str());
        joined.error = "合并被中断";
    } else if (result.exitCode != 0) {
        Log(Warning, "PubUtils::JoinPieces", "the joiner failed with exit code %d in %s", result.exitCode,
            folder.c_str());
        joined.error = "ffmpeg 合并失败（退出码 " + std::to_string(result.exitCode) + "）";
    } else if (::stat(partial.c_str(), &info) != 0 || info.st_size == 0) {
        Log(Warning, "PubUtils::JoinPieces", "the joiner wrote no audio in %s", folder.c_str());
        joined.error = "ffmpeg 没有写出音频";
    } else if (::rename(partial.c_str(), target.c_str()) != 0) {
        const std::string why = platform::ErrorText(errno);
        Log(Warning, "PubUtils::JoinPieces", "%s cannot be renamed: %s", partial.c_str(), why.c_str());
        joined.error = "无法保存合并结果：" + why;
    } else {
        joined.ok = true;
    }
    // Any failure removes the partial file; the piece files and the list file are not touched
    // here.
    if (!joined.ok)
        ::unlink(partial.c_str());
    return joined;
}

}  // namespace PubUtils
