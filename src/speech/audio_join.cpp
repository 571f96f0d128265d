#include "speech/audio_join.h"

#include "core/logger.h"
#include "core/paths.h"
#include "core/settings.h"
#include "platform/error.h"
#include "platform/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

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

std::vector<std::string> JoinArguments(const std::string& output) {
    // The output's name does not end in ".mp3" while it is written, hence the explicit format.
    return {"-y",  "-f",   "concat", "-i", kJoinListName, "-acodec",
            "mp3", "-b:a", "37k",    "-f", "mp3",         output + ".part"};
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
    const platform::SpawnResult result = RunFfmpeg(JoinArguments(output), folder, show, stop, starter);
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
