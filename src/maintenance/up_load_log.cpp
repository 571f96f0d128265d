/*
 * Zips up to kMaxEntries files into a time-stamped archive in the temp folder on the caller's
 * thread, then posts that archive as a multipart form from a detached thread. Start builds the
 * archive through CreateArchive, which uses PrepareFile to put copies in place of files that will
 * not open and AddFiles to fill the zip. It then hands a CUpLoadLog job holding the archive path
 * and URL to the thread, which runs DoWork and drops the job. A process-wide count of started and
 * finished threads lets WaitForUploadsForTesting wait for them, and each thread sits between
 * BackgroundTransfers::Begin and End.
 */
#include "maintenance/up_load_log.h"

#include "core/background_transfers.h"
#include "core/logger.h"
#include "core/paths.h"
#include "net/transfer.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file_ops.h"
#include "platform/signal_stack.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Level passed with ZIP_CM_DEFLATE for every entry AddFiles adds.
constexpr int kDeflateLevel = 6;
// Dumps and the log may take a while on a slow line; a server that stops answering must not.
constexpr net::Limits kUploadLimits{.connectMs = 10'000, .wholeMs = 120'000, .stallSeconds = 30};

// Never destroyed: a detached upload may still end while the process exits.
struct UploadCounter {
    std::mutex mutex;
    std::condition_variable ended;
    // Raised before a thread exists and lowered again if it cannot be created; finished == started
    // means no upload thread is running.
    long started = 0;
    long finished = 0;
};

UploadCounter& Counter() {
    // Allocated on first use and never deleted, so the mutex and condition variable outlive any
    // detached thread.
    static UploadCounter* counter = new UploadCounter;
    return *counter;
}

std::string BaseName(const std::string& path) {
    // "dir/sub/a.dmp" gives "a.dmp"; a path without a slash comes back whole.
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

size_t CollectReply(char* data, size_t size, size_t count, void* reply) {
    // Returning the full size * count tells libcurl the chunk was taken; any other value would
    // abort the transfer.
    static_cast<std::string*>(reply)->append(data, size * count);
    return size * count;
}

// False at the first file that cannot be opened or added; the entries before it stay.
bool AddFiles(zip_t* zip, const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        std::FILE* in = std::fopen(file.c_str(), "rbe");
        if (!in)
            return false;
        // Start 0 and length -1 take the whole file; from here the source owns the FILE and closes
        // it when freed.
        zip_source_t* source = zip_source_filep(zip, in, 0, -1);
        if (!source) {
            std::fclose(in);
            return false;
        }
        // Entries keep only the base name, so a second file with the same base name makes
        // zip_file_add fail, which ends AddFiles.
        const zip_int64_t index = zip_file_add(zip, BaseName(file).c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // The failed add leaves the source with us; freeing it also closes the file.
            zip_source_free(source);
            return false;
        }
        if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kDeflateLevel) !=
            0)
            return false;
    }
    return true;
}

}  // namespace

CUpLoadLog::CUpLoadLog(std::string archive, std::string url)
    : archive_(std::move(archive)), url_(std::move(url)) {}

void CUpLoadLog::Start(const std::vector<std::string>& files, const std::string& url) {
    const std::string archive = CreateArchive(files);
    // An empty URL still leaves the archive on disk.
    if (archive.empty() || url.empty())
        return;
    // Start-up runs this before its own libcurl initialisation; the calls are counted.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Built before Begin so that, if Begin refuses, the job is simply destroyed on return.
    auto job = std::make_unique<CUpLoadLog>(archive, url);
    if (!BackgroundTransfers::Begin())
        return;  // the program is ending
    UploadCounter& counter = Counter();
    {
        std::lock_guard lock(counter.mutex);
        // Counted before the thread runs, so a waiter never sees started == finished while this
        // upload is about to begin.
        ++counter.started;
    }
    try {
        std::thread([job = std::move(job), &counter]() mutable {
            platform::EnsureSignalStack();
            job->DoWork();
            // The job is destroyed before finished is raised, so a waiter that wakes finds it
            // gone.
            job.reset();
            {
                std::lock_guard lock(counter.mutex);
                ++counter.finished;
                counter.ended.notify_all();
            }
            BackgroundTransfers::End();
        }).detach();
    } catch (const std::system_error&) {
        // std::thread throws std::system_error when no thread can start; Begin is balanced and the
        // count undone.
        BackgroundTransfers::End();
        std::lock_guard lock(counter.mutex);
        --counter.started;
    }
}

std::string CUpLoadLog::CreateArchive(const std::vector<std::string>& files) {
    if (files.empty())
        return {};
    // Two calls in the same second get the same name, and ZIP_TRUNCATE lets the later archive
    // replace the earlier one.
    const std::string archive =
        PubUtils::GetTempDir() + "/" + PubUtils::kAppName + platform::FormatLocalTime("%Y%m%d_%H%M%SLog.zip");
    std::vector<std::string> prepared;
    // Files beyond the first kMaxEntries are ignored.
    for (std::size_t i = 0; i < files.size() && i < kMaxEntries; ++i)
        prepared.push_back(PrepareFile(files[i]));

    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    bool ok = zip != nullptr;
    if (zip) {
        ok = AddFiles(zip, prepared);
        // Written even after a failure, so the entries added so far stay on disk.
        if (zip_close(zip) != 0) {
            // A failed zip_close leaves the handle open; zip_discard frees it without writing.
            zip_discard(zip);
            ok = false;
        }
    }
    if (!ok) {
        platform::DebugOutput("create zip failed!!!\n");
        return {};
    }
    return archive;
}

std::string CUpLoadLog::PrepareFile(const std::string& path) {
    // The open only probes readability and is closed at once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return path;
    }
    // When the copy fails and is unlinked, the returned path names no file, so fopen in AddFiles
    // fails and the whole archive fails.
    const std::string copy = PubUtils::GetTempDir() + "/" + BaseName(path);
    // A copy left by an earlier run must not be archived in place of a file that is gone.
    if (!platform::CopyFileReplacing(path, copy))
        ::unlink(copy.c_str());
    return copy;
}

void CUpLoadLog::DoWork() {
    net::Transfer transfer({.limits = kUploadLimits});
    CURL* curl = transfer.Handle();
    if (!curl)
        return;
    // Two form parts: reqformat with the text "plain", and file with the archive's content, read
    // by libcurl while sending.
    curl_mime* form = curl_mime_init(curl);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "reqformat");
    curl_mime_data(part, "plain", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(form);
    curl_mime_name(part, "file");
    curl_mime_filedata(part, archive_.c_str());
    curl_mime_type(part, "application/octet-stream");

    std::string reply;
    // Zeroed so it reads as an empty string when libcurl writes no message.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, curl_version());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);

    const CURLcode code = transfer.Perform();
    const long responseCode = transfer.Status();
    // The handle points at the form and the buffer until it is gone.
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_mime_free(form);

    // Any status other than 200, other 2xx codes among them, counts as a failure.
    if (code != CURLE_OK || responseCode != 200) {
        platform::DebugOutput(std::string("http post log failed!!!:") + errorBuffer + "\n");
        Log(Warning, "CUpLoadLog::DoWork", "upload log error. code=%d, response code=%d, %s",
            static_cast<int>(code), static_cast<int>(responseCode), errorBuffer);
        return;
    }
    // The server's reply is printed only after a successful post.
    platform::DebugOutput(reply);
}

bool CUpLoadLog::WaitForUploadsForTesting(std::chrono::milliseconds timeout) {
    UploadCounter& counter = Counter();
    std::unique_lock lock(counter.mutex);
    // With no upload ever started, the predicate holds at once and the call returns true without
    // waiting.
    return counter.ended.wait_for(lock, timeout, [&] { return counter.finished == counter.started; });
}
