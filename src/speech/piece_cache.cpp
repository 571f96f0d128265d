/*
 * Keeps synthesised MP3 pieces in one folder, each file named by the hex SHA-256 that KeyOf builds
 * followed by ".mp3". Fetch checks that an entry begins like MP3 and puts it at the caller's path
 * by hard link or whole copy, and Store puts a finished piece into the folder the same way. Both
 * then reset the entry's modification time, which Trim reads as its last use when it removes the
 * oldest entries over the limit. Each file reaches its final name by rename from a name carrying
 * kTemporaryMark, the process id and a counter, and Trim and Clear also sweep those temporaries.
 * An empty folder, a zero limit or an empty key makes Fetch and Store do nothing.
 */
#include "speech/piece_cache.h"

#include "core/logger.h"
#include "platform/error.h"
#include "platform/file_ops.h"
#include "platform/process_info.h"
#include "speech/speech_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

namespace {

constexpr char kTag[] = "PieceCache";
constexpr char kEntrySuffix[] = ".mp3";
constexpr char kTemporaryMark[] = ".tmp-";
// A temporary file this old belongs to a writer that died.
constexpr time_t kStaleTemporarySeconds = 3600;

// Numbers temporary names within one process; the process id in TemporaryName keeps processes
// sharing the folder apart.
std::atomic<unsigned> g_temporaryCounter{0};

// Lowercase hex of the digest, 64 characters for SHA-256; empty when the digest fails, which Fetch
// and Store then treat as having no key.
std::string Sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (unsigned i = 0; i < size; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0F]);
    }
    return hex;
}

// An entry name is 64 characters and then ".mp3", 68 in all, with its first dot at position 64; a
// temporary such as "<key>.mp3.tmp-12-0" does not end in .mp3 and is left to the temporary rules.
bool IsEntryName(std::string_view name) {
    return name.size() == 64 + sizeof(kEntrySuffix) - 1 && name.ends_with(kEntrySuffix) &&
           name.find('.') == 64;
}

std::string TemporaryName(const std::string& path) {
    return path + kTemporaryMark + std::to_string(::getpid()) + "-" + std::to_string(g_temporaryCounter++);
}

// A whole copy with the source's mode: never a half file at `target`. An entry only saves a request,
// so it is not flushed to the disk.
bool CopyWhole(const std::string& source, const std::string& target) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return false;
    struct stat st {};
    // A failed fstat gives its own errno; a source that is not a regular file gives EISDIR, and
    // nothing is written.
    int error = ::fstat(in, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EISDIR;
    if (error == 0)
        error = platform::ReplaceFileAtomic(target, [in](int out) { return platform::CopyAll(in, out); },
                                            {.mode = st.st_mode & 07777,
                                             .keepExistingMode = false,
                                             .sync = false,
                                             .temporary = TemporaryName(target)});
    ::close(in);
    // Set after close, which may change errno, so the caller's log names the real cause.
    errno = error;
    return error == 0;
}

// A link under a temporary name renamed over the target, else a copy.
bool LinkOrCopy(const std::string& source, const std::string& target) {
    const std::string temporary = TemporaryName(target);
    // The link is made under a temporary name because link will not replace an existing target
    // while rename will, so an entry already at target is swapped in one step. A failed link, as
    // across file systems, falls back to a copy.
    if (::link(source.c_str(), temporary.c_str()) == 0) {
        if (::rename(temporary.c_str(), target.c_str()) == 0)
            return true;
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    return CopyWhole(source, target);
}

bool BeginsLikeMp3(const std::string& path, std::uint64_t& size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st {};
    char head[4] = {};
    // Needs at least 3 bytes at the start of the file; a 3-byte read leaves the fourth byte at
    // zero. The size is reported only on success and is 0 otherwise.
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                    ::pread(fd, head, sizeof head, 0) >= 3 &&
                    SpeechClient::LooksLikeMp3(std::string(head, sizeof head));
    ::close(fd);
    size = ok ? static_cast<std::uint64_t>(st.st_size) : 0;
    return ok;
}

struct Entry {
    std::string name;
    std::uint64_t bytes = 0;
    struct timespec used {};
};

}  // namespace

std::string PieceCache::DefaultFolder() {
    const std::string home = platform::UserCacheHome();
    return home.empty() ? std::string() : home + "/Parlatto/pieces";
}

PieceCache::PieceCache(std::string folder, std::uint64_t limitBytes)
    : folder_(std::move(folder)), limitBytes_(limitBytes) {}

// Example: identity "E", voice 3, speed 5, pitch 5, volume 5 and text "Hi" hash "E\n3 5 5 5\nHi",
// so a change to any setting, or to one byte of the text, gives another key.
std::string PieceCache::KeyOf(const std::string& soundIdentity, const SpeechSettings& settings,
                              std::string_view text) {
    std::string identity = soundIdentity + "\n" + std::to_string(settings.voice) + " " +
                           std::to_string(settings.speed) + " " + std::to_string(settings.pitch) + " " +
                           std::to_string(settings.volume) + "\n";
    identity.append(text);
    return Sha256Hex(identity);
}

std::string PieceCache::PathOf(const std::string& key) const {
    return folder_ + "/" + key + kEntrySuffix;
}

std::uint64_t PieceCache::Fetch(const std::string& key, const std::string& destination) {
    if (folder_.empty() || limitBytes_ == 0 || key.empty())
        return 0;
    const std::string path = PathOf(key);
    std::uint64_t size = 0;
    // A file that exists but is empty, not regular or not MP3-like is removed, so the next Store
    // for this key replaces it; a missing entry is a plain miss.
    if (!BeginsLikeMp3(path, size)) {
        if (platform::PathExists(path)) {
            Log(Warning, kTag, "removing the damaged entry %s", path.c_str());
            ::unlink(path.c_str());
        }
        return 0;
    }
    if (!LinkOrCopy(path, destination)) {
        const std::string why = platform::ErrorText(errno);
        Log(Warning, kTag, "cannot take %s to %s: %s", path.c_str(), destination.c_str(), why.c_str());
        return 0;
    }
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);  // used now
    return size;
}

bool PieceCache::Store(const std::string& key, const std::string& file) {
    if (folder_.empty() || limitBytes_ == 0 || key.empty())
        return false;
    // The folder is created, with mode 0700, only when it is missing.
    if (!platform::IsDirectory(folder_) && !platform::MakeDirs(folder_, 0700)) {
        const std::string why = platform::ErrorText(errno);
        Log(Warning, kTag, "cannot create the cache folder %s: %s", folder_.c_str(), why.c_str());
        return false;
    }
    const std::string path = PathOf(key);
    if (!LinkOrCopy(file, path)) {
        const std::string why = platform::ErrorText(errno);
        Log(Warning, kTag, "cannot keep %s as %s: %s", file.c_str(), path.c_str(), why.c_str());
        return false;
    }
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    return true;
}

void PieceCache::Trim() {
    DIR* dir = ::opendir(folder_.c_str());
    if (!dir)
        return;
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    const time_t now = ::time(nullptr);
    while (dirent* item = ::readdir(dir)) {
        const std::string_view name(item->d_name);
        struct stat st {};
        if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        // Temporaries never count toward the total. One older than an hour is taken as left by a
        // dead writer and removed; a younger one may still be in the middle of a write.
        if (name.find(kTemporaryMark) != std::string_view::npos) {
            if (now - st.st_mtime > kStaleTemporarySeconds)
                ::unlinkat(::dirfd(dir), item->d_name, 0);
            continue;
        }
        if (!IsEntryName(name))
            continue;
        entries.push_back({std::string(name), static_cast<std::uint64_t>(st.st_size), st.st_mtim});
        total += static_cast<std::uint64_t>(st.st_size);
    }
    // Sorts oldest first, by seconds and then nanoseconds, and removes until the total fits.
    // Example: a limit of 10 MiB with three entries of 4 MiB, 12 MiB in all: only the oldest goes,
    // leaving 8 MiB.
    if (total > limitBytes_) {
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec
                                                  : a.used.tv_nsec < b.used.tv_nsec;
        });
        for (const Entry& entry : entries) {
            if (total <= limitBytes_)
                break;
            // An entry already gone (ENOENT, taken by another process) still lowers the total; any
            // other failure leaves it counted and the next entry is tried.
            if (::unlinkat(::dirfd(dir), entry.name.c_str(), 0) == 0 || errno == ENOENT)
                total -= entry.bytes;
        }
    }
    ::closedir(dir);
}

std::uint64_t PieceCache::SizeBytes() const {
    DIR* dir = ::opendir(folder_.c_str());
    if (!dir)
        return 0;
    std::uint64_t total = 0;
    while (dirent* item = ::readdir(dir)) {
        struct stat st {};
        // Counts only entry names, so temporaries in the middle of a write are left out.
        if (IsEntryName(item->d_name) &&
            ::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            total += static_cast<std::uint64_t>(st.st_size);
    }
    ::closedir(dir);
    return total;
}

bool PieceCache::Clear() {
    DIR* dir = ::opendir(folder_.c_str());
    // A missing folder holds nothing, so it counts as cleared.
    if (!dir)
        return errno == ENOENT;
    bool ok = true;
    while (dirent* item = ::readdir(dir)) {
        const std::string_view name(item->d_name);
        if (IsEntryName(name) || name.find(kTemporaryMark) != std::string_view::npos)
            ok = (::unlinkat(::dirfd(dir), item->d_name, 0) == 0 || errno == ENOENT) && ok;
    }
    ::closedir(dir);
    return ok;
}
