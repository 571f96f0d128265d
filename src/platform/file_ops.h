#pragma once
// File-system operations the rest of the system builds on. All of them report failure by their
// result and leave errno set; none follows a symbolic link it did not create itself, except
// where a caller names a link as the whole path.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Writes every byte, resuming after interruptions and short writes.
bool WriteAll(int fd, const char* data, std::size_t size);

bool PathExists(const std::string& path);   // anything, a dangling link included
bool IsDirectory(const std::string& path);  // a real folder, not a link to one

// Creates the folder and any missing parents with the given mode. True when it exists afterwards.
bool MakeDirs(const std::string& path, mode_t mode = 0700);

// Reads a whole file; nullopt when it cannot be read or is larger than maxBytes.
std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes = SIZE_MAX);

// How ReplaceFileAtomic makes the new file.
struct AtomicFileOptions {
    mode_t mode = 0600;            // the new file's mode; the umask does not apply
    bool keepExistingMode = true;  // a file already at the path keeps its own mode instead
    // The file, then its folder, reach the disk before the call returns, so the new content
    // outlives a power cut; a scratch copy can do without.
    bool sync = true;
    // The temporary file's path, in the target's folder; one left by a killed writer is
    // overwritten. Empty: a fresh name ".<name>.XXXXXX" that no other writer shares.
    std::string temporary{};
};

// Replaces the file at `path` so that a reader, or a crash at any moment, sees either the old or
// the new content, never a mix: `fill` writes the whole new content to the temporary file's
// descriptor (false, with errno set, when it cannot), which is then renamed over `path`. 0, or the
// errno of the step that failed; the temporary file never stays behind.
int ReplaceFileAtomic(const std::string& path, const std::function<bool(int fd)>& fill,
                      const AtomicFileOptions& options = {});

// ReplaceFileAtomic with the data and the default options, but a new file gets newMode. False,
// with errno set, on failure.
bool WriteFileAtomic(const std::string& path, std::string_view data, mode_t newMode = 0600);

// Copies what is left of `in` (from its offset on) to `out`, resuming after interruptions.
bool CopyAll(int in, int out);

// Copies a file's bytes over `target` (replacing it atomically), streaming, keeping the mode. A
// write-protected target or a folder in the way fails the copy and stays as it was.
bool CopyFileReplacing(const std::string& source, const std::string& target);
// The same, but never over anything: fails with EEXIST when `target` exists, even when it appears
// while the copy is written.
bool CopyFileNew(const std::string& source, const std::string& target);

// Moves the folder `source` to `target`. When `target` exists, the trees are merged: files of the
// source replace those of the target, folders are merged recursively. Across file systems, the
// entries are copied and the originals removed. Links are moved as links, never followed.
bool MoveTree(const std::string& source, const std::string& target);

// Removes a file, a link or a whole folder tree (without following links).
bool RemoveTree(const std::string& path);

// The user's private folder "<TempBase>/<name>-<uid>": created with mode 0700 when missing;
// empty when it is a link, not a folder, not owned by the user, or open to other users.
std::string PrivateTempDir(const std::string& name);

}  // namespace platform
