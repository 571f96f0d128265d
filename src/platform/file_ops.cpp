/*
 * Implements the platform file operations. The tree and copy functions open the parent folder of
 * each path and then work on names within it through the *at calls and O_NOFOLLOW, so a link is
 * handled as itself. MoveTree renames when it can; on EXDEV it copies each entry to a temporary
 * name and renames it into place, merging folders recursively through MoveEntryAt and MergeDirs.
 * RemoveTree descends the same way. ReplaceFileAtomic writes a temporary file beside the target
 * and renames it over the target, and WriteFileAtomic builds on it.
 */
#include "platform/file_ops.h"

#include "platform/process_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// Owns one file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Hands the descriptor over without closing it; ReplaceFileAtomic uses this to check close's
    // own result.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Examples: "a/b/c" gives "a/b", "/x" gives "/", and "x" gives ".". A trailing slash is not
// stripped: "a/b/" gives "a/b", and NameOf then gives "".
std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// With O_NOFOLLOW, a link standing where the folder should be fails to open, so recursion never
// leaves the tree through a link.
int OpenDirNoFollow(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Names in a folder, without "." and "..". The folder descriptor stays open.
std::vector<std::string> ListNames(int dirFd) {
    std::vector<std::string> names;
    // The duplicate is needed because closedir closes the descriptor that fdopendir was given, and
    // dirFd must stay open. The duplicate shares dirFd's offset, hence the rewind below.
    const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0)
        return names;
    DIR* dir = ::fdopendir(dup);
    if (!dir) {
        ::close(dup);
        return names;
    }
    ::rewinddir(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

bool RemoveAt(int parent, const char* name) {
    struct stat st {};
    // A missing entry counts as removed, so a concurrent removal is not a failure.
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    Fd dir(OpenDirNoFollow(parent, name));
    if (dir.get() < 0)
        return false;
    bool ok = true;
    // Every child is attempted even after one fails, and ok keeps the failure. A folder that is
    // still not empty then fails its own removal.
    for (const std::string& child : ListNames(dir.get()))
        ok = RemoveAt(dir.get(), child.c_str()) && ok;
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && ok;
}

// A name for a temporary entry beside dstName that no file of the user's will have.
std::string TemporaryName(const char* dstName) {
    // The pid and the atomic counter keep names distinct across processes and threads.
    static std::atomic<unsigned> counter{0};
    return ".parlatto-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + dstName;
}

// Copies a regular file or a link from one folder to another, replacing the target atomically.
bool CopyEntryAt(int srcParent, const char* name, const struct stat& st, int dstParent, const char* dstName,
                 bool replace = true) {
    const std::string temp = TemporaryName(dstName);
    if (S_ISLNK(st.st_mode)) {
        // Sized from st_size with room for the terminator, which readlinkat does not write.
        std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
        const ssize_t n = ::readlinkat(srcParent, name, target.data(), target.size() - 1);
        if (n < 0)
            return false;
        target[static_cast<size_t>(n)] = '\0';
        if (::symlinkat(target.data(), dstParent, temp.c_str()) != 0)
            return false;
    } else if (S_ISREG(st.st_mode)) {
        Fd in(::openat(srcParent, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (in.get() < 0)
            return false;
        // O_EXCL with mode 0600 makes a fresh file that only this process can write until fchmod
        // sets the source's mode.
        Fd out(::openat(dstParent, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0)
            return false;
        // The umask applies to a created file; a move keeps the mode, as a rename does.
        if (::fchmod(out.get(), st.st_mode & 07777) != 0) {
            ::unlinkat(dstParent, temp.c_str(), 0);
            return false;
        }
        // errno is saved across the unlink, so the caller sees the copy's own error.
        if (!CopyAll(in.get(), out.get())) {
            const int error = errno;
            ::unlinkat(dstParent, temp.c_str(), 0);
            errno = error;
            return false;
        }
    } else {
        return true;  // fifos, sockets and devices are not worth moving
    }
    // renameat replaces atomically. renameat2 with RENAME_NOREPLACE fails with EEXIST when dstName
    // exists, even if it appeared during the copy.
    const int renamed = replace ? ::renameat(dstParent, temp.c_str(), dstParent, dstName)
                                : ::renameat2(dstParent, temp.c_str(), dstParent, dstName, RENAME_NOREPLACE);
    if (renamed != 0) {
        const int error = errno;
        ::unlinkat(dstParent, temp.c_str(), 0);
        errno = error;
        return false;
    }
    return true;
}

// Declared ahead because MergeDirs and MoveEntryAt call each other.
bool MergeDirs(int srcDir, int dstDir);

bool MoveEntryAt(int srcParent, const char* name, int dstParent, const char* dstName) {
    struct stat st {};
    if (::fstatat(srcParent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    struct stat dst {};
    const bool dstExists = ::fstatat(dstParent, dstName, &dst, AT_SYMLINK_NOFOLLOW) == 0;
    const bool dstIsDir = dstExists && S_ISDIR(dst.st_mode);

    if (S_ISDIR(st.st_mode)) {
        // A file or link where the folder is to go is removed first, so the folder can take its
        // place.
        if (dstExists && !dstIsDir && !RemoveAt(dstParent, dstName))
            return false;
        bool created = false;
        if (!dstIsDir) {
            // On one file system a single rename moves the whole tree; only EXDEV falls back to
            // moving entry by entry.
            if (::renameat(srcParent, name, dstParent, dstName) == 0)
                return true;
            if (errno != EXDEV)
                return false;
            // Writable while it fills up, whatever the source's mode; the umask must not apply.
            if (::mkdirat(dstParent, dstName, 0700) != 0)
                return false;
            created = true;
        }
        Fd src(OpenDirNoFollow(srcParent, name));
        Fd target(OpenDirNoFollow(dstParent, dstName));
        if (src.get() < 0 || target.get() < 0)
            return false;
        // An existing target folder keeps its own mode. Only a folder created here takes the
        // source's mode, and only after it has been filled.
        bool ok = MergeDirs(src.get(), target.get());
        if (created && ::fchmod(target.get(), st.st_mode & 07777) != 0)
            ok = false;
        // The source folder is removed only once it is empty. Any child that failed to move keeps
        // it in place, and the result is false.
        return ::unlinkat(srcParent, name, AT_REMOVEDIR) == 0 && ok;
    }

    // A folder in the way of a file is removed whole, with everything under it.
    if (dstIsDir && !RemoveAt(dstParent, dstName))
        return false;
    if (::renameat(srcParent, name, dstParent, dstName) == 0)
        return true;  // replaces a file or link
    if (errno != EXDEV)
        return false;
    // The copy is written under a temporary name and renamed, so the target never holds a partial
    // file. The original is removed only after that.
    if (!CopyEntryAt(srcParent, name, st, dstParent, dstName))
        return false;
    return ::unlinkat(srcParent, name, 0) == 0;
}

bool MergeDirs(int srcDir, int dstDir) {
    bool ok = true;
    for (const std::string& child : ListNames(srcDir))
        ok = MoveEntryAt(srcDir, child.c_str(), dstDir, child.c_str()) && ok;
    return ok;
}

}  // namespace

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        // An interrupted write is retried; a zero or negative count ends with false.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirs(const std::string& path, mode_t mode) {
    if (path.empty())
        return false;
    struct stat st {};
    // stat follows links, so a link to a folder counts as an existing folder here, unlike
    // IsDirectory.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        errno = ENOTDIR;
        return false;
    }
    const std::string parent = ParentOf(path);
    // Parents are made first through recursion, which stops at "." or "/". Example: "a/b/c" makes
    // "a", then "a/b", then "a/b/c".
    if (parent != path && parent != "." && parent != "/" && !MakeDirs(parent, mode))
        return false;
    if (::mkdir(path.c_str(), mode) == 0)
        return true;
    // EEXIST from a concurrent creator still counts as success when a folder is there.
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode))
        return std::nullopt;
    // The size is checked before reading to refuse a large file early, and again while reading
    // because the file can grow.
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        errno = EFBIG;
        return std::nullopt;
    }
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
        if (data.size() > maxBytes) {
            errno = EFBIG;
            return std::nullopt;
        }
    }
    return data;
}

int ReplaceFileAtomic(const std::string& path, const std::function<bool(int fd)>& fill,
                      const AtomicFileOptions& options) {
    const std::string folder = ParentOf(path);
    std::string temp = options.temporary;
    int raw = -1;
    if (temp.empty()) {
        // Cut so that the temporary name fits where the target's own does.
        temp = folder + "/." + NameOf(path).substr(0, NAME_MAX - 8) + ".XXXXXX";
        // mkostemp replaces the six X's in place, so temp holds the real name for the rename and
        // unlink below.
        raw = ::mkostemp(temp.data(), O_CLOEXEC);
    } else {
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (raw < 0)
        return errno;
    Fd fd(raw);
    struct stat existing {};
    // Example: a file at path with mode 0644 keeps 0644 even though options.mode is 0600; a
    // missing file gets options.mode.
    const mode_t mode = options.keepExistingMode && ::stat(path.c_str(), &existing) == 0
                            ? (existing.st_mode & 07777)
                            : options.mode;
    // errno is cleared so that a fill which fails without setting it is reported as EIO rather
    // than an old value.
    errno = 0;
    const bool written =
        ::fchmod(fd.get(), mode) == 0 && fill(fd.get()) && (!options.sync || ::fsync(fd.get()) == 0);
    int error = written ? 0 : (errno != 0 ? errno : EIO);
    // close can report a delayed write error, so its result counts when nothing failed before it.
    if (::close(fd.release()) != 0 && error == 0)
        error = errno;
    // Readers see the old content before the rename and the new content after it.
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    // The folder is synced so that the rename itself outlives a power cut; a failure here is not
    // reported.
    if (options.sync) {
        Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0)
            ::fsync(dir.get());
    }
    return 0;
}

bool WriteFileAtomic(const std::string& path, std::string_view data, mode_t newMode) {
    const int error = ReplaceFileAtomic(
        path, [data](int fd) { return WriteAll(fd, data.data(), data.size()); }, {.mode = newMode});
    // errno mirrors the returned code, and is 0 on success.
    errno = error;
    return error == 0;
}

bool CopyAll(int in, int out) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!WriteAll(out, buffer, static_cast<size_t>(n)))
            return false;
    }
}

namespace {

bool CopyFileInto(const std::string& source, const std::string& target, bool replace) {
    struct stat st {};
    // Only a regular file is copied; anything else fails with EISDIR.
    if (::stat(source.c_str(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    Fd srcParent(::open(ParentOf(source).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd dstParent(::open(ParentOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (srcParent.get() < 0 || dstParent.get() < 0)
        return false;
    // A write-protected file is not replaced, whatever its folder allows.
    struct stat existing {};
    // Checked before copying, so a protected file or a folder in the way fails before any
    // temporary file is made. With replace false, renameat2 does the refusing instead.
    if (replace && ::fstatat(dstParent.get(), NameOf(target).c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(existing.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (S_ISREG(existing.st_mode) && (existing.st_mode & 0222) == 0) {
            errno = EACCES;
            return false;
        }
    }
    return CopyEntryAt(srcParent.get(), NameOf(source).c_str(), st, dstParent.get(), NameOf(target).c_str(),
                       replace);
}

}  // namespace

bool CopyFileReplacing(const std::string& source, const std::string& target) {
    return CopyFileInto(source, target, true);
}

bool CopyFileNew(const std::string& source, const std::string& target) {
    return CopyFileInto(source, target, false);
}

bool MoveTree(const std::string& source, const std::string& target) {
    // Both parent folders are resolved here once; every step below works on names within these
    // descriptors.
    Fd srcParent(::open(ParentOf(source).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd dstParent(::open(ParentOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (srcParent.get() < 0 || dstParent.get() < 0)
        return false;
    return MoveEntryAt(srcParent.get(), NameOf(source).c_str(), dstParent.get(), NameOf(target).c_str());
}

bool RemoveTree(const std::string& path) {
    Fd parent(::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0)
        return false;
    return RemoveAt(parent.get(), NameOf(path).c_str());
}

std::string PrivateTempDir(const std::string& name) {
    // The uid in the name gives each user a separate folder under the shared base.
    const std::string path = TempBase() + "/" + name + "-" + std::to_string(::getuid());
    // EEXIST is accepted, and the checks below then decide whether the folder found is usable.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    // lstat shows a link as itself, so a link at the path fails the S_ISDIR test. Any group or
    // other permission bit also fails.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        errno = EPERM;
        return {};
    }
    return path;
}

}  // namespace platform
