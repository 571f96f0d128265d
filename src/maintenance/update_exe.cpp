#include "maintenance/update_exe.h"

#include "core/logger.h"
#include "core/paths.h"
#include "platform/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace PubUtils {

std::string UpdaterPath(const std::string& installDir) {
    return installDir + "/AutoUpdate";
}

bool IsUpdaterPresent(const std::string& installDir) {
    const std::string path = UpdaterPath(installDir);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    return ::access(path.c_str(), X_OK) == 0;
}

void StartUpdateExe(platform::ProcessStarter& starter) {
    Log(Info, "PubUtils::StartUpdateExe", "start update app");
    const std::string source = UpdaterPath(GetExeDir());
    if (!IsUpdaterPresent(GetExeDir())) {
        const int cause = errno;
        Log(Warning, "PubUtils::StartUpdateExe", "the updater %s cannot be started: %s", source.c_str(),
            std::strerror(cause));
        return;
    }
    const std::string copy = GetExeDir() + "/AutoUpdateTmp";
    // The updater replaces files of the installation, its own among them, so it runs from a copy.
    platform::SpawnRequest request;
    request.program = platform::CopyFileReplacing(source, copy) ? copy : source;
    // A console of its own on the original platform: none of this process's output.
    request.output = platform::OutputRouting::ToNull;
    starter.StartDetached(request);
}

}  // namespace PubUtils
