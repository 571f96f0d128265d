#include "maintenance/update_checker.h"

#include "core/background_transfers.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text_convert.h"
#include "maintenance/update_documents.h"
#include "maintenance/update_exe.h"
#include "net/transfer.h"
#include "platform/file_ops.h"
#include "platform/process_info.h"
#include "platform/signal_stack.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

struct UpdateChecker::State {
    // Fixed before the thread starts.
    std::string installDir;
    std::string versionFile;
    std::string baseUrl;
    std::string appName;
    std::string programVersion;

    std::atomic<platform::WindowHandle> window{platform::WindowHandle::Null};
    mutable std::atomic<bool> missingUpdaterLogged{false};

    // The only texts other threads read.
    mutable std::mutex mutex;
    std::string latestVersion;
    std::string minimumVersion;
    std::string localVersion;
    bool localIsProgram = false;  // no version file named one: the installation is this program

    void Publish(std::string* field, std::string value) {
        std::lock_guard lock(mutex);
        *field = std::move(value);
    }
    void PublishLocal(std::string version, bool isProgram) {
        std::lock_guard lock(mutex);
        localVersion = std::move(version);
        localIsProgram = isProgram;
    }
    // The version file's versions compare as texts (std::string: unsigned bytes, a proper prefix
    // first); the program's own as versions.
    bool NewerOffered() const {
        std::lock_guard lock(mutex);
        return localIsProgram ? VersionLess(programVersion, latestVersion) : localVersion < latestVersion;
    }
    // Never above what this program is: a minimum at or below it forces nothing, whatever the file says.
    bool BelowMinimum() const {
        std::lock_guard lock(mutex);
        return (localIsProgram || localVersion < minimumVersion) &&
               VersionLess(programVersion, minimumVersion);
    }
};

namespace {

using State = UpdateChecker::State;
using FileMap = std::map<std::string, UpdateFileEntry>;
using Digest = std::array<std::uint8_t, 20>;

void Post(State& state, UpdateStatus status) {
    platform::PostMessage(state.window.load(), WM_UPDATE_STATUS, status);
}

void Post(State& state, UpdateStatus status, std::string text) {
    platform::PostMessage(
        state.window.load(), WM_UPDATE_STATUS, status,
        std::make_unique<platform::ValuePayload<UpdateNotice>>(UpdateNotice{std::move(text)}));
}

size_t AppendBody(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// The check runs at every start: a server that says nothing must not keep it for long. A time-out
// is a failure like any other.
constexpr net::Limits kCheckLimits{.connectMs = 10'000, .wholeMs = 30'000, .stallSeconds = 15};

// The body that arrived, whatever the transfer's outcome; code 0 when no answer came.
std::string Get(const std::string& url, long* code) {
    std::string body;
    *code = 0;
    net::Transfer transfer({.limits = kCheckLimits});
    CURL* curl = transfer.Handle();
    if (!curl)
        return body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "deflate");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, curl_version());
    transfer.Perform();
    *code = transfer.Status();
    return body;
}

// An unreadable file gets the digest of empty input.
Digest Sha1OfFile(const std::string& path, std::uint32_t size) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char block[4096];
        std::uint64_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(fd, block, sizeof block);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            EVP_DigestUpdate(ctx, block, static_cast<size_t>(n));
            done += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
    }
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest.data(), &length);
    EVP_MD_CTX_free(ctx);
    return digest;
}

// Links are followed like the folders and files they name, except a link to a folder the scan is
// inside of (it would lead round in a loop). Pipes, sockets and devices are no installed files.
void Scan(State& state, const std::string& folder, FileMap* files,
          std::set<std::pair<dev_t, ino_t>>* inside) {
    Post(state, UPDATE_SCANNING, folder);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    struct stat self {};
    const bool identified = ::fstat(::dirfd(dir), &self) == 0;
    if (identified)
        inside->emplace(self.st_dev, self.st_ino);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        const bool known = ::stat(path.c_str(), &st) == 0;
        if (known && S_ISDIR(st.st_mode)) {
            if (name.compare(0, 3, "log") != 0 && !inside->count({st.st_dev, st.st_ino}))
                Scan(state, path, files, inside);
            continue;
        }
        if (known && !S_ISREG(st.st_mode))
            continue;
        UpdateFileEntry file;
        file.localPath = path;
        file.path = path.substr(state.installDir.size() + 1);
        if (known)
            file.size = static_cast<std::uint32_t>(st.st_size);
        file.digest = Sha1OfFile(path, file.size);
        files->emplace(file.path, std::move(file));
    }
    ::closedir(dir);
    if (identified)
        inside->erase({self.st_dev, self.st_ino});
}

void RunCheck(const std::shared_ptr<State>& holder) {
    State& state = *holder;
    long code = 0;
    const std::string versionBody = Get(state.baseUrl + "/version/" + state.appName, &code);
    if (code != 200)
        Post(state, UPDATE_FAILED, "");
    const VersionDocument version = ParseVersionDocument(versionBody);
    if (!version.ok) {
        Post(state, UPDATE_FAILED, "");
        return;
    }
    state.Publish(&state.latestVersion, version.latest);
    state.Publish(&state.minimumVersion, version.minimum);
    Post(state, UPDATE_VERSION, version.latest);

    FileMap localFiles;
    bool versionKnown = false;
    if (const auto content = platform::ReadWholeFile(state.versionFile)) {
        FileListDocument local = ParseFileList(*content, state.installDir);
        if (local.hasVersion) {
            state.PublishLocal(local.version + ".json", false);
            versionKnown = true;
        }
        for (UpdateFileEntry& entry : local.files)
            localFiles.emplace(entry.path, std::move(entry));
    } else {
        std::set<std::pair<dev_t, ino_t>> inside;
        Scan(state, state.installDir, &localFiles, &inside);
    }
    if (!versionKnown)
        state.PublishLocal(state.programVersion, true);
    if (!state.NewerOffered()) {
        Post(state, UPDATE_NONE);
        return;
    }

    const std::string latestBody = Get(state.baseUrl + "/latest/" + state.appName, &code);
    if (code != 200)
        Post(state, UPDATE_FAILED, "");
    FileListDocument latestList = ParseFileList(latestBody, state.installDir);
    // JSON that is no object ends the check without a word, as it always has.
    if (!latestList.error.empty() && (latestList.ok || !latestList.parsed))
        std::printf("parse latest version error: %s\n", latestList.error.c_str());
    if (!latestList.ok)
        return;

    std::vector<UpdateFileEntry> updateList;
    for (UpdateFileEntry& entry : latestList.files) {
        const auto found = localFiles.find(entry.path);
        if (found == localFiles.end()) {
            std::printf("file %s is a new file\n", entry.path.c_str());
            updateList.push_back(std::move(entry));
            continue;
        }
        if (found->second.digest != entry.digest) {
            std::printf("file %s need to be updated\n", entry.path.c_str());
            updateList.push_back(std::move(entry));
        }
        localFiles.erase(found);
    }
    std::fflush(stdout);
    Post(state, updateList.empty() && localFiles.empty() ? UPDATE_NONE : UPDATE_AVAILABLE);
}

}  // namespace

UpdateChecker::UpdateChecker() : state_(std::make_shared<State>()) {
    state_->installDir = PubUtils::GetExeDir();
    state_->programVersion = PubUtils::kProgramVersion;
    // Built, not created: the checker must not be the one that resolves the data folder.
    state_->versionFile = platform::UserDataHome() + "/" + PubUtils::kAppName + "/ver";
    state_->baseUrl = ReadUpdateSetting(Setting::UpdateUrl);
    state_->appName = ReadUpdateSetting(Setting::AppName);
}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::SetNotifyWindow(platform::WindowHandle window) {
    state_->window.store(window);
}

bool UpdateChecker::StartCheck() {
    // The thread owns a share of the state, so the checker may go first; the program's exit waits
    // for it.
    if (!BackgroundTransfers::Begin())
        return false;
    try {
        std::thread([state = state_] {
            platform::EnsureSignalStack();
            RunCheck(state);
            BackgroundTransfers::End();
        }).detach();
    } catch (const std::system_error&) {
        BackgroundTransfers::End();
        return false;  // no thread: the check simply has no answer
    }
    return true;
}

bool UpdateChecker::HasRemoteVersion() const {
    std::lock_guard lock(state_->mutex);
    return !state_->latestVersion.empty();
}

bool UpdateChecker::HasNewerVersion() const {
    return state_->NewerOffered();
}

bool UpdateChecker::MustUpdate() const {
    if (!state_->BelowMinimum())
        return false;
    if (PubUtils::IsUpdaterPresent(state_->installDir))
        return true;
    // Closing for an update nobody can install would end every start; keep running instead.
    const int cause = errno;
    if (!state_->missingUpdaterLogged.exchange(true)) {
        std::string minimum;
        {
            std::lock_guard lock(state_->mutex);
            minimum = state_->minimumVersion;
        }
        Log(Warning, "UpdateChecker::MustUpdate",
            "version %s is required, but the updater %s cannot be started (%s); this version goes on running",
            minimum.c_str(), PubUtils::UpdaterPath(state_->installDir).c_str(), std::strerror(cause));
    }
    return false;
}
