#include "speech/process_services.h"

#include "core/background_transfers.h"
#include "core/logger.h"
#include "core/paths.h"
#include "speech/key_file.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {

constexpr char kKeyFileTemplate[] =
    "# Your own speech-service credentials, one pair per line:\n"
    "#   API_KEY SECRET_KEY\n"
    "# Keep this file private (mode 0600). Without a pair the built-in one is used.\n";

// Leaves a commented template where users look for it, private from the start.
void CreateKeyFileTemplate(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    (void)!::write(fd, kKeyFileTemplate, std::strlen(kKeyFileTemplate));
    ::close(fd);
}

}  // namespace

void OpenDataFolderAndLog() {
    PubUtils::GetDataDir();
    Logger::OpenGlobal();
}

void StartConversionServices(CredentialPool& credentials) {
    // libcurl leaves SIGPIPE to the program (CURLOPT_NOSIGNAL); a closed peer must not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    const std::string keyPath = PubUtils::KeyFilePath();
    CreateKeyFileTemplate(keyPath);
    std::vector<KeyPair> keys = PubUtils::ReadKeyFile(keyPath);
    if (!keys.empty())
        credentials.AddKey(std::move(keys));
}

void StopConversionServices() {
    // libcurl and libcrypto must not be finalised under a running transfer.
    if (!BackgroundTransfers::StopAll(std::chrono::seconds(2)))
        Log(Warning, "StopServices", "a background transfer did not end in time");
    curl_global_cleanup();
}
