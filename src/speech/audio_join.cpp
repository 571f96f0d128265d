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
#include <cstdio>
#include <cstring>

namespace PubUtils {

std::string FfmpegPath() {
    const std::string beside = GetExeDir() + "/ffmpeg";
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
        if (platform::PathExists(piece->file))
            list += "file '" + std::to_string(piece->index + 1) + ".mp3'\n";
    }
    return list;
}

unsigned Mp3FormatOf(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    unsigned char head[65536];
    ssize_t got = 0;
    while (got < static_cast<ssize_t>(sizeof head)) {
        const ssize_t n = ::read(fd, head + got, sizeof head - static_cast<size_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    ::close(fd);
    const auto size = static_cast<size_t>(got);
    size_t at = 0;
    if (size >= 10 && std::memcmp(head, "ID3", 3) == 0) {
        const size_t tag = (size_t{head[6]} & 0x7F) << 21 | (size_t{head[7]} & 0x7F) << 14 |
                           (size_t{head[8]} & 0x7F) << 7 | (size_t{head[9]} & 0x7F);
        at = 10 + tag + ((head[5] & 0x10) ? 10 : 0);
    }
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
        return 0x1000 | version << 8 | layer << 6 | rate << 4 | channels;
    }
    return 0;
}

std::vector<std::string> JoinArguments(const std::string& output, bool copy) {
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
    if (!joined.ok)
        ::unlink(partial.c_str());
    return joined;
}

}  // namespace PubUtils
