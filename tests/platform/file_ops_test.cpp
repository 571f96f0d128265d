/*
 * Exercises the platform file helpers against folders under env.Root(): folder creation, atomic
 * writes and replacements, copies, bounded reads, tree moves and removals, and private temporary
 * folders. Small local helpers inspect results with lstat, readlink and readdir, so links are
 * reported as links rather than followed. Each fixture builds its paths on top of env.Root()
 * through P or its own path helpers. Tests that need a permission failure run their body through
 * RunWithPermissionChecks so that they also hold under root. MoveTreeTest is parameterised to run
 * each of its tests within one file system and again with a target on /dev/shm.
 */
#include "platform/file_ops.h"

#include "support/test_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testenv::Exists;
using testenv::ReadFile;
using testenv::WriteFile;

class ScopedUmask {
public:
    // Installs the new mask and keeps the old one that umask returns, so the destructor can put it
    // back even when an assertion ends the test early.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so a regular
    // file reporting 0100640 gives 0640. A path that cannot be stat'ed gives 0, and lstat reports
    // a link itself rather than its target.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool IsLink(const std::string& path) {
    struct stat st {};
    // Uses lstat, so a link is seen even when its target is missing.
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string LinkText(const std::string& path) {
    char buffer[PATH_MAX];
    // readlink adds no terminating NUL, so the string is built from the returned length; an error
    // yields an empty string.
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

std::vector<std::string> ListFolder(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // Skips the two dot entries so that only real names are compared.
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    // readdir order is unspecified, so the names are sorted to make vector comparisons stable.
    std::sort(names.begin(), names.end());
    return names;
}

// An ASSERT inside a void helper only leaves the helper, so the calling test goes on after a
// failed mkdir; the mode also passes through the umask.
void Dir(const std::string& path, mode_t mode = 0700) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
}

void Link(const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Runs fn with the file permission checks in force even for root, which skips them otherwise.
// Capabilities belong to a thread, so a fresh thread drops them without touching the others.
bool RunWithPermissionChecks(const std::function<void()>& fn) {
    bool ran = false;
    // The lambda captures ran and fn by reference; ran is read only after join, which orders the
    // access.
    std::thread([&] {
        // Only root needs the drop; other users are already subject to the checks, so fn runs
        // directly on the new thread.
        if (::geteuid() == 0) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2] = {};
            // If the capability sets cannot be read or written, ran stays false and the caller
            // skips its test rather than checking a result under root.
            if (::syscall(SYS_capget, &header, data) != 0)
                return;
            // cap / 32 picks the 32-bit word and cap % 32 the bit within it, so a capability
            // numbered 35 would clear bit 3 of data[1]. Only the effective set is changed.
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
                data[cap / 32].effective &= ~(1u << (cap % 32));
            if (::syscall(SYS_capset, &header, data) != 0)
                return;
        }
        fn();
        ran = true;
    }).join();
    return ran;
}

class FileOpsTest : public testenv::TempEnvTest {
protected:
    // Joins a path relative to the test root; P("") yields the root with a trailing slash.
    std::string P(const std::string& relative) const { return env.Root() + "/" + relative; }
};

using MakeDirsTest = FileOpsTest;

TEST_F(MakeDirsTest, CreatesMissingParentsWithMode) {
    ScopedUmask umask(022);
    // Every missing level is created, and the loop below checks that each level got the requested
    // mode.
    ASSERT_TRUE(platform::MakeDirs(P("a/b/c"), 0750));
    for (const char* dir : {"a", "a/b", "a/b/c"}) {
        SCOPED_TRACE(dir);
        EXPECT_TRUE(platform::IsDirectory(P(dir)));
        EXPECT_EQ(ModeOf(P(dir)), 0750u);
    }
    EXPECT_EQ(ModeOf(env.Root()), 0700u);  // an existing parent keeps its mode
    // A second call on an existing tree succeeds, and a trailing slash is accepted.
    EXPECT_TRUE(platform::MakeDirs(P("a/b/c"), 0750));
    EXPECT_TRUE(platform::MakeDirs(P("a/b/d/"), 0750));
    EXPECT_TRUE(platform::IsDirectory(P("a/b/d")));
}

TEST_F(MakeDirsTest, FailsWhenAFileIsInTheWay) {
    WriteFile(P("file"), "x");
    // The file itself and any path beneath it must fail with ENOTDIR, however deep the path goes.
    for (const char* path : {"file", "file/sub", "file/sub/deeper"}) {
        SCOPED_TRACE(path);
        // errno is cleared first, so the check sees the value that MakeDirs set and not one left
        // by earlier calls.
        errno = 0;
        EXPECT_FALSE(platform::MakeDirs(P(path)));
        EXPECT_EQ(errno, ENOTDIR);
    }
    // The failed calls must not touch the file that is in the way.
    EXPECT_EQ(ReadFile(P("file")), "x");
}

using WriteFileAtomicTest = FileOpsTest;

TEST_F(WriteFileAtomicTest, NewFileGetsGivenMode) {
    // A file that did not exist yet takes the mode passed in.
    ASSERT_TRUE(platform::WriteFileAtomic(P("new.txt"), "content", 0640));
    EXPECT_EQ(ReadFile(P("new.txt")), "content");
    EXPECT_EQ(ModeOf(P("new.txt")), 0640u);
}

TEST_F(WriteFileAtomicTest, ReplacesContentKeepingModeWithoutLeftovers) {
    Dir(P("w"));
    WriteFile(P("w/file.txt"), "old content");
    ASSERT_EQ(::chmod(P("w/file.txt").c_str(), 0604), 0);
    // Opened before the replacement, so this descriptor keeps the original file open through it.
    const int reader = ::open(P("w/file.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    // The explicit length keeps the embedded NUL and the 0xFF byte. Both this string and "old
    // content" are 11 bytes long, which is why the read below expects 11.
    const std::string data("new\0binary\xFF", 11);
    ASSERT_TRUE(platform::WriteFileAtomic(P("w/file.txt"), data, 0600));

    EXPECT_EQ(ReadFile(P("w/file.txt")), data);
    // The existing file keeps its 0604, although 0600 was passed.
    EXPECT_EQ(ModeOf(P("w/file.txt")), 0604u);
    // Only the target name remains, so no temporary file is left in the folder.
    EXPECT_EQ(ListFolder(P("w")), std::vector<std::string>{"file.txt"});
    // A reader that opened the file before still sees the old content, never a mix.
    char buffer[32] = {};
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 11);
    EXPECT_EQ(std::string(buffer, 11), "old content");
    ::close(reader);
}

TEST_F(WriteFileAtomicTest, FailsInFolderThatIsNotWritable) {
    Dir(P("locked"));
    WriteFile(P("locked/file.txt"), "old");
    // 0500 lets the folder be read and searched but not written, so no new entry can be created
    // beside the target.
    ASSERT_EQ(::chmod(P("locked").c_str(), 0500), 0);
    bool written = true;
    int error = 0;
    // errno is per thread, so it is read inside the lambda, on the thread that ran the write.
    if (!RunWithPermissionChecks([&] {
            written = platform::WriteFileAtomic(P("locked/file.txt"), "new");
            error = errno;
        }))
        GTEST_SKIP() << "cannot drop the file capabilities of root";
    ::chmod(P("locked").c_str(), 0700);

    EXPECT_FALSE(written);
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(ReadFile(P("locked/file.txt")), "old");
    EXPECT_EQ(ListFolder(P("locked")), std::vector<std::string>{"file.txt"});
}

TEST_F(WriteFileAtomicTest, FailsInMissingFolder) {
    EXPECT_FALSE(platform::WriteFileAtomic(P("missing/file.txt"), "new"));
    // The call does not create the missing parent.
    EXPECT_FALSE(Exists(P("missing")));
}

using ReplaceFileAtomicTest = FileOpsTest;

TEST_F(ReplaceFileAtomicTest, ModeFollowsTheOptionsNotTheUmask) {
    // A umask of 077 would turn 0644 into 0600 (0644 & ~077), so an exact 0644 shows that the mode
    // does not pass through the umask.
    ScopedUmask umask(077);
    const struct {
        const char* name;
        mode_t existing;  // 0: no file yet
        bool keepExistingMode;
        mode_t expected;
    } cases[] = {
        {"new file", 0, true, 0644},
        {"existing file kept", 0604, true, 0604},
        {"existing file given the mode", 0604, false, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = P(c.name);
        // An existing value of 0 plants no file; otherwise the file is created and given its
        // starting mode before the call.
        if (c.existing) {
            WriteFile(path, "old");
            ASSERT_EQ(::chmod(path.c_str(), c.existing), 0);
        }
        // Returns 0 on success. The filler gets the descriptor for the new content and reports
        // success as a bool; option fields that are not named keep their defaults.
        EXPECT_EQ(platform::ReplaceFileAtomic(
                      path, [](int fd) { return platform::WriteAll(fd, "new", 3); },
                      {.mode = 0644, .keepExistingMode = c.keepExistingMode, .sync = false}),
                  0);
        EXPECT_EQ(ReadFile(path), "new");
        EXPECT_EQ(ModeOf(path), c.expected);
    }
}

TEST_F(ReplaceFileAtomicTest, AFailureIsItsErrnoAndLeavesTheOldFileAndNoTemporary) {
    Dir(P("w"));
    Dir(P("w/folder"));
    const struct {
        const char* name;
        std::string path;
        std::function<bool(int)> fill;
        std::string temporary;
        int error;
    } cases[] = {
        {"the content cannot be written", P("w/file"),
         [](int) {
             // A filler that fails with errno set expects that errno as the result.
             errno = ENOSPC;
             return false;
         },
         "", ENOSPC},
        {"the filler fails without a cause", P("w/file"), [](int) { return false; }, "", EIO},
        {"a named temporary", P("w/file"),
         [](int) {
             errno = EFBIG;
             return false;
         },
         P("w/file.part"), EFBIG},
        {"a folder in the way", P("w/folder"), [](int fd) { return platform::WriteAll(fd, "x", 1); }, "",
         EISDIR},
        {"no folder", P("missing/file"), [](int) { return true; }, "", ENOENT},
    };
    // The old file is written after the cases are built. Every case, including those aimed at
    // w/folder or at a missing folder, must leave it unchanged.
    WriteFile(P("w/file"), "old");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the temporary option is named, so the mode and the other options keep their
        // defaults. The filler that fails without setting errno is expected to yield EIO.
        EXPECT_EQ(platform::ReplaceFileAtomic(c.path, c.fill, {.temporary = c.temporary}), c.error);
        EXPECT_EQ(ReadFile(P("w/file")), "old");
        // After each case exactly the two planted names remain, so neither a default temporary nor
        // a named one survives a failure. The extra parentheses stop the comma in the braced list
        // from splitting the macro arguments.
        EXPECT_EQ(ListFolder(P("w")), (std::vector<std::string>{"file", "folder"}));
    }
}

TEST_F(ReplaceFileAtomicTest, ANamedTemporaryLeftByAKilledWriterIsWrittenOver) {
    // The leftover is longer than the new content, so getting back exactly "whole" shows the file
    // was replaced or truncated and not written over in place.
    WriteFile(P("piece.mp3.part"), "half of an earlier piece");
    EXPECT_EQ(
        platform::ReplaceFileAtomic(P("piece.mp3"), [](int fd) { return platform::WriteAll(fd, "whole", 5); },
                                    {.temporary = P("piece.mp3.part")}),
        0);
    EXPECT_EQ(ReadFile(P("piece.mp3")), "whole");
    // The named temporary becomes the target, so its own name is gone afterwards.
    EXPECT_FALSE(Exists(P("piece.mp3.part")));
}

using ReadWholeFileTest = FileOpsTest;

class CopyFileReplacingTest : public testenv::TempEnvTest {
protected:
    // Lists the root but drops names starting with a dot unless their second character is 'p'.
    // That removes "." and ".." while dot-names beginning with ".p" are still counted.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(env.Root().c_str())) {
            while (dirent* entry = ::readdir(dir))
                if (entry->d_name[0] != '.' || entry->d_name[1] == 'p')
                    names.push_back(entry->d_name);
            ::closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(CopyFileReplacingTest, ReplacesOnlyWhatMayBeReplacedAndLeavesNoTemporaryFile) {
    const std::string source = env.Root() + "/source.mp3";
    const std::string target = env.Root() + "/target.mp3";
    WriteFile(source, "new");
    // The snapshot is taken after the source exists, so the final comparison catches any extra
    // name that the copies left behind.
    const std::vector<std::string> before = Names();

    // A missing target is created.
    EXPECT_TRUE(platform::CopyFileReplacing(source, target));
    EXPECT_EQ(ReadFile(target), "new");

    WriteFile(target, "old");
    ::chmod(target.c_str(), 0444);
    EXPECT_FALSE(platform::CopyFileReplacing(source, target)) << "a write-protected file stays";
    EXPECT_EQ(ReadFile(target), "old");
    ::chmod(target.c_str(), 0644);
    ::unlink(target.c_str());

    // A folder at the target name makes the copy fail.
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    EXPECT_FALSE(platform::CopyFileReplacing(source, target)) << "a folder in the way";
    ::rmdir(target.c_str());

    EXPECT_EQ(Names(), before) << "no temporary copy is left behind";
}

TEST_F(CopyFileReplacingTest, CopyFileNewNeverReplaces) {
    const std::string source = env.Root() + "/source.mp3";
    const std::string target = env.Root() + "/target.mp3";
    WriteFile(source, "new");
    const std::vector<std::string> before = Names();
    // CopyFileNew succeeds only while nothing has the target name yet.
    EXPECT_TRUE(platform::CopyFileNew(source, target));
    EXPECT_EQ(ReadFile(target), "new");

    WriteFile(target, "old");
    errno = 0;
    EXPECT_FALSE(platform::CopyFileNew(source, target));
    // An existing target fails with EEXIST and keeps its content.
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFile(target), "old");
    // The link points at nothing, so this checks the name itself rather than what it points to.
    ASSERT_EQ(::symlink("nowhere", (env.Root() + "/dangling.mp3").c_str()), 0);
    EXPECT_FALSE(platform::CopyFileNew(source, env.Root() + "/dangling.mp3"))
        << "a dangling link is in the way too";
    ::unlink((env.Root() + "/dangling.mp3").c_str());
    ::unlink(target.c_str());
    EXPECT_EQ(Names(), before) << "no temporary copy is left behind";
}

TEST_F(ReadWholeFileTest, HonoursMaxBytes) {
    WriteFile(P("ten"), "0123456789");
    WriteFile(P("empty"), "");
    const struct {
        const char* file;
        std::size_t maxBytes;
        std::optional<std::string> expected;
    } cases[] = {
        {"ten", SIZE_MAX, "0123456789"}, {"ten", 10, "0123456789"}, {"ten", 9, std::nullopt},
        {"ten", 0, std::nullopt},        {"empty", 0, ""},
    };
    // maxBytes is an inclusive limit: the ten-byte file passes with 10 and fails with 9. An empty
    // file with limit 0 gives an empty string, not nullopt.
    for (const auto& c : cases) {
        // Labels each case, for example "ten max 9".
        SCOPED_TRACE(std::string(c.file) + " max " + std::to_string(c.maxBytes));
        errno = 0;
        EXPECT_EQ(platform::ReadWholeFile(P(c.file), c.maxBytes), c.expected);
        // Every refusal sets EFBIG; errno was cleared above, so a stale value cannot make the
        // check pass.
        if (!c.expected) {
            EXPECT_EQ(errno, EFBIG);
        }
    }
}

TEST_F(ReadWholeFileTest, LimitHoldsForFilesWithoutSize) {
    // Files of /proc report size 0, so only the bytes read can enforce the limit.
    EXPECT_EQ(platform::ReadWholeFile("/proc/self/status", 16), std::nullopt);
    // With a limit of 1 MiB the whole status text is read, and it contains the Name: line.
    const std::optional<std::string> status = platform::ReadWholeFile("/proc/self/status", 1 << 20);
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST_F(ReadWholeFileTest, MissingFileOrFolderGivesNothing) {
    EXPECT_EQ(platform::ReadWholeFile(P("missing")), std::nullopt);
    // A folder is not read as a file and gives nullopt.
    EXPECT_EQ(platform::ReadWholeFile(env.Root()), std::nullopt);
}

// Selects whether MoveTreeTest's target lies on the source's file system or on /dev/shm.
enum class Device { Same, Cross };

// Lets gtest print the parameter by name in failure messages instead of as raw bytes.
void PrintTo(Device device, std::ostream* os) {
    *os << (device == Device::Same ? "same device" : "cross device");
}

// Every move runs twice: within one file system (renames) and onto another one (copy, delete).
class MoveTreeTest : public testenv::TempEnvTest, public ::testing::WithParamInterface<Device> {
protected:
    void SetUp() override {
        // src holds what is moved and outside holds files that links may point to. keep.txt lets
        // the tests check that nothing outside was touched.
        Dir(Src(""));
        Dir(Outside(""));
        WriteFile(Outside("keep.txt"), "outside");
        // On the same device, the target base sits beside src under the test root.
        if (GetParam() == Device::Same) {
            targetBase_ = env.Root() + "/dst";
            Dir(targetBase_);
            return;
        }
        struct stat shm {
        }, root{};
        // Equal st_dev values mean /dev/shm is on the same file system as the test root, so no
        // cross-device move would happen and the test is skipped.
        if (::stat("/dev/shm", &shm) != 0 || ::stat(env.Root().c_str(), &root) != 0 ||
            shm.st_dev == root.st_dev)
            GTEST_SKIP() << "/dev/shm is not a separate file system";
        // mkdtemp replaces the six X characters in place and creates the folder, so pattern then
        // holds the folder's real name.
        char pattern[] = "/dev/shm/parlatto-move-XXXXXX";
        if (!::mkdtemp(pattern))
            GTEST_SKIP() << "/dev/shm is not writable";
        targetBase_ = pattern;
    }

    void TearDown() override {
        // The /dev/shm folder lies outside env.Root(), so it is removed here. An empty targetBase_
        // means SetUp skipped before creating one.
        if (GetParam() == Device::Cross && !targetBase_.empty())
            platform::RemoveTree(targetBase_);
    }

    std::string Src(const std::string& relative) const { return env.Root() + "/src/" + relative; }
    // Dst is under targetBase_/target, which Move either creates or merges into; Dst("") is that
    // folder itself.
    std::string Dst(const std::string& relative) const { return targetBase_ + "/target/" + relative; }
    std::string Outside(const std::string& relative) const { return env.Root() + "/outside/" + relative; }
    bool Move() { return platform::MoveTree(env.Root() + "/src", targetBase_ + "/target"); }

    std::string targetBase_;
};

ino_t InodeOf(const std::string& path) {
    struct stat st {};
    // Gives 0 when the path cannot be stat'ed.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_P(MoveTreeTest, MovesToMissingTargetKeepingModes) {
    ScopedUmask umask(022);
    WriteFile(Src("a.txt"), "a");
    ASSERT_EQ(::chmod(Src("a.txt").c_str(), 0664), 0);
    Dir(Src("shared"), 0775);
    // mkdir's mode passes through the umask (0775 & ~022 = 0755), so chmod sets 0775 explicitly.
    ASSERT_EQ(::chmod(Src("shared").c_str(), 0775), 0);
    WriteFile(Src("shared/b.txt"), "b");
    // An empty folder must arrive too.
    Dir(Src("empty"));
    // Recorded before the move, to tell a rename from a copy.
    const ino_t inode = InodeOf(Src("a.txt"));

    ASSERT_TRUE(Move());

    EXPECT_FALSE(Exists(env.Root() + "/src"));
    EXPECT_EQ(ReadFile(Dst("a.txt")), "a");
    EXPECT_EQ(ReadFile(Dst("shared/b.txt")), "b");
    EXPECT_TRUE(platform::IsDirectory(Dst("empty")));
    // The target keeps the modes, on both devices.
    EXPECT_EQ(ModeOf(Dst("a.txt")), 0664u);
    EXPECT_EQ(ModeOf(Dst("shared")), 0775u);
    if (GetParam() == Device::Same) {
        EXPECT_EQ(InodeOf(Dst("a.txt")), inode);  // a plain rename, no copy
    }
}

TEST_P(MoveTreeTest, MergesIntoExistingTarget) {
    WriteFile(Src("same.txt"), "from source");
    WriteFile(Src("source-only.txt"), "source only");
    Dir(Src("nested"));
    WriteFile(Src("nested/inner.txt"), "inner from source");
    Dir(Src("nested/deeper"));
    WriteFile(Src("nested/deeper/x.txt"), "x");

    Dir(Dst(""));
    WriteFile(Dst("same.txt"), "from target");
    WriteFile(Dst("target-only.txt"), "target only");
    Dir(Dst("nested"));
    WriteFile(Dst("nested/inner.txt"), "inner from target");
    WriteFile(Dst("nested/target-nested.txt"), "target nested");

    // Names present on both sides take the source's content, target-only entries stay, and nested
    // folders merge level by level.
    ASSERT_TRUE(Move());

    EXPECT_FALSE(Exists(env.Root() + "/src"));
    EXPECT_EQ(ReadFile(Dst("same.txt")), "from source");
    EXPECT_EQ(ReadFile(Dst("source-only.txt")), "source only");
    EXPECT_EQ(ReadFile(Dst("target-only.txt")), "target only");
    EXPECT_EQ(ReadFile(Dst("nested/inner.txt")), "inner from source");
    EXPECT_EQ(ReadFile(Dst("nested/target-nested.txt")), "target nested");
    EXPECT_EQ(ReadFile(Dst("nested/deeper/x.txt")), "x");
    // The top level holds exactly the union of both sides, with nothing extra.
    EXPECT_EQ(ListFolder(Dst("")),
              (std::vector<std::string>{"nested", "same.txt", "source-only.txt", "target-only.txt"}));
}

TEST_P(MoveTreeTest, NeverFollowsLinksPlantedInTarget) {
    WriteFile(Outside("victim.txt"), "victim");
    Dir(Src("sub"));
    WriteFile(Src("sub/file.txt"), "moved");
    WriteFile(Src("file.txt"), "from source");
    Dir(Dst(""));
    // A link in the target that has the same name as a source folder and points outside.
    Link(Outside(""), Dst("sub"));
    // A link in the target that has the same name as a source file and points at victim.txt.
    Link(Outside("victim.txt"), Dst("file.txt"));

    ASSERT_TRUE(Move());

    // Nothing was written through either link: outside still holds only its two files, and
    // victim.txt keeps its text.
    EXPECT_EQ(ListFolder(Outside("")), (std::vector<std::string>{"keep.txt", "victim.txt"}));
    EXPECT_EQ(ReadFile(Outside("victim.txt")), "victim");
    // Both links were replaced by real entries from the source.
    EXPECT_TRUE(platform::IsDirectory(Dst("sub")));
    EXPECT_EQ(ReadFile(Dst("sub/file.txt")), "moved");
    EXPECT_FALSE(IsLink(Dst("file.txt")));
    EXPECT_EQ(ReadFile(Dst("file.txt")), "from source");
}

TEST_P(MoveTreeTest, MovesLinksOfSourceAsLinks) {
    Dir(Src("sub"));
    WriteFile(Src("sub/b.txt"), "b");
    // A relative link, which resolves only if sub moves along with it.
    Link("sub/b.txt", Src("relative"));
    // A dangling link, carried over although nothing exists at its target.
    Link("/nonexistent/parlatto/x", Src("dangling"));
    // A link to a folder, which must move as a link and not as a copy of that folder.
    Link(Outside(""), Src("folder-link"));
    Dir(Dst(""));

    ASSERT_TRUE(Move());

    EXPECT_FALSE(Exists(env.Root() + "/src"));
    // Link texts are kept byte for byte, neither resolved nor made absolute.
    EXPECT_EQ(LinkText(Dst("relative")), "sub/b.txt");
    EXPECT_EQ(ReadFile(Dst("relative")), "b");
    EXPECT_EQ(LinkText(Dst("dangling")), "/nonexistent/parlatto/x");
    EXPECT_TRUE(IsLink(Dst("folder-link")));
    EXPECT_EQ(LinkText(Dst("folder-link")), Outside(""));
    EXPECT_EQ(ReadFile(Outside("keep.txt")), "outside");
}

TEST_P(MoveTreeTest, MissingSourceFails) {
    EXPECT_FALSE(platform::MoveTree(env.Root() + "/missing", targetBase_ + "/target"));
    // A failed move must not create the target folder either.
    EXPECT_FALSE(Exists(Dst("")));
}

INSTANTIATE_TEST_SUITE_P(Move, MoveTreeTest, ::testing::Values(Device::Same, Device::Cross),
                         [](const auto& info) {
                             // Adds SameDevice or CrossDevice to the test names.
                             return std::string(info.param == Device::Same ? "SameDevice" : "CrossDevice");
                         });

using RemoveTreeTest = FileOpsTest;

TEST_F(RemoveTreeTest, RemovesTreeButNotWhatLinksPointTo) {
    Dir(P("outside"));
    WriteFile(P("outside/keep.txt"), "keep");
    Dir(P("tree"));
    Dir(P("tree/a"));
    Dir(P("tree/a/b"));
    WriteFile(P("tree/a/b/file.txt"), "x");
    WriteFile(P("tree/read-only.txt"), "x");
    // A read-only file is still removed, because removing a name depends on its folder's write
    // permission and not on the file's mode.
    ASSERT_EQ(::chmod(P("tree/read-only.txt").c_str(), 0400), 0);
    Link(P("outside"), P("tree/a/folder-link"));
    Link(P("outside/keep.txt"), P("tree/file-link"));

    EXPECT_TRUE(platform::RemoveTree(P("tree")));

    EXPECT_FALSE(Exists(P("tree")));
    // Both links went away with the tree, while the folder and the file they pointed at survive.
    EXPECT_EQ(ListFolder(P("outside")), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(ReadFile(P("outside/keep.txt")), "keep");
}

TEST_F(RemoveTreeTest, RemovesOnlyTheLinkWhenNamed) {
    Dir(P("outside"));
    WriteFile(P("outside/keep.txt"), "keep");
    Link(P("outside"), P("link"));

    // When the link itself is named, only the link is removed and the folder it points to stays.
    EXPECT_TRUE(platform::RemoveTree(P("link")));

    EXPECT_FALSE(Exists(P("link")));
    EXPECT_EQ(ReadFile(P("outside/keep.txt")), "keep");
}

using PrivateTempDirTest = FileOpsTest;

TEST_F(PrivateTempDirTest, CreatesPrivateFolderUnderTmpdir) {
    // The folder name is the given prefix, a dash and the real user id, placed under
    // env.TempBase().
    const std::string expected = env.TempBase() + "/parlatto-" + std::to_string(::getuid());
    EXPECT_EQ(platform::PrivateTempDir("parlatto"), expected);
    EXPECT_TRUE(platform::IsDirectory(expected));
    // The folder is made with 0700, so only the owner has any access.
    EXPECT_EQ(ModeOf(expected), 0700u);
    // A second call returns the same folder.
    EXPECT_EQ(platform::PrivateTempDir("parlatto"), expected);  // an existing one is reused
}

TEST_F(PrivateTempDirTest, RefusesUnsafeExistingPath) {
    const std::string uid = std::to_string(::getuid());
    const struct {
        const char* name;
        // Captureless lambdas convert to this plain function pointer.
        void (*plant)(const std::string& path, const std::string& elsewhere);
    } cases[] = {
        {"link-to-folder",
         [](const std::string& path, const std::string& elsewhere) {
             Dir(elsewhere);
             Link(elsewhere, path);
         }},
        {"regular-file", [](const std::string& path, const std::string&) { WriteFile(path, "x"); }},
        {"folder-0755",
         [](const std::string& path, const std::string&) {
             Dir(path);
             ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
         }},
        {"folder-0710",
         [](const std::string& path, const std::string&) {
             Dir(path);
             ASSERT_EQ(::chmod(path.c_str(), 0710), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case plants its own name-uid path, so the cases do not collide.
        const std::string path = env.TempBase() + "/" + c.name + "-" + uid;
        // The elsewhere path lies under the test root; only the link case uses it.
        c.plant(path, P(std::string("elsewhere-") + c.name));
        // Each unsafe path makes PrivateTempDir return an empty string: a link, a plain file, or a
        // folder whose mode grants group or other access, as 0755 and 0710 both do.
        EXPECT_EQ(platform::PrivateTempDir(c.name), "");
    }
    // The refused paths are left as they were found: the link is not replaced and the 0755 folder
    // is not narrowed.
    EXPECT_TRUE(IsLink(env.TempBase() + "/link-to-folder-" + uid));
    EXPECT_EQ(ModeOf(env.TempBase() + "/folder-0755-" + uid), 0755u);
}

}  // namespace
