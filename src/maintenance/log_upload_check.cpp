/*
 * Gathers up to four of the newest finished crash dumps from the data directory. Unless the call
 * is forced, it skips them while the stored upload stamp is recent. Otherwise it passes them, with
 * the log and config file, to CUpLoadLog::Start and then unlinks the dumps. Tests can replace the
 * default upload URL, which a mutex guards.
 */
#include "maintenance/log_upload_check.h"

#include "core/paths.h"
#include "core/settings.h"
#include "core/text_convert.h"
#include "crashdump/crash_dump_handler.h"
#include "maintenance/up_load_log.h"
#include "platform/clock.h"

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <mutex>

namespace PubUtils {
namespace {

constexpr int kMaxDumps = 4;
constexpr std::int64_t kMinStampDifference = 60;

struct UploadUrl {
    std::mutex mutex;
    std::string overridden;
};

UploadUrl& Url() {
    // This object is never deleted, so its mutex and string stay valid during static destruction.
    static UploadUrl* url = new UploadUrl;
    return *url;
}

std::string CurrentUrl() {
    std::lock_guard lock(Url().mutex);
    return Url().overridden.empty() ? std::string(kLogUploadUrl) : Url().overridden;
}

// Leading decimal digits only, saturating, so a stamp of absurd length still counts as the future.
std::int64_t StampNumber(const std::string& text) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        const int digit = c - '0';
        // This tests value * 10 + digit > kMax without overflowing it.
        if (value > (kMax - digit) / 10)
            return kMax;
        value = value * 10 + digit;
    }
    return value;
}

// The newest finished dumps; one still being written, or cut short, is no dump yet.
std::vector<std::string> NewestDumps(const std::string& folder) {
    std::vector<std::string> dumps;
    // Every file is listed, so temporary dumps are skipped without counting toward kMaxDumps.
    for (std::string& path : ListNewestFiles(folder, std::numeric_limits<int>::max())) {
        if (static_cast<int>(dumps.size()) == kMaxDumps)
            break;
        // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is taken as
        // the name.
        if (!CrashDumpHandler::IsTemporaryDumpName(path.substr(path.rfind('/') + 1)))
            dumps.push_back(std::move(path));
    }
    return dumps;
}

}  // namespace

void CheckLogUpload(const std::string& dataDir, bool force) {
    const std::vector<std::string> dumps = NewestDumps(dataDir + "/crashDumps");
    if (dumps.empty())
        return;
    const std::string now = platform::FormatLocalTime("%Y%m%d%H%M");
    const std::string stored = ReadSetting(Setting::UploadLogTime);
    // Stamps compare as plain numbers, so an HHMM step from 1059 to 1100 counts as 41. An empty
    // stored stamp reads as 0 and passes.
    if (!force && StampNumber(now) - StampNumber(stored) < kMinStampDifference)
        return;
    // The stamp is stored before the upload starts, whatever CUpLoadLog::Start then does.
    WriteSetting(Setting::UploadLogTime, now);

    std::vector<std::string> files = dumps;
    files.push_back(dataDir + "/Parlatto.log");
    files.push_back(dataDir + "/config.ini");
    CUpLoadLog::Start(files, CurrentUrl());
    for (const std::string& dump : dumps)
        ::unlink(dump.c_str());
}

void SetLogUploadUrlForTesting(std::string url) {
    std::lock_guard lock(Url().mutex);
    Url().overridden = std::move(url);
}

}  // namespace PubUtils
