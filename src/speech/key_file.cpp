/*
 * Reads and rewrites the per-user file of key pairs. Each line holds one pair as two
 * white-space-separated words, and blank lines or lines led by '#' count as comments. ReadKeyFile
 * opens the file without following links and accepts only a regular file owned by the effective
 * user, with no group or other permission bits and at most kMaxKeyFileSize bytes.
 * WriteFirstKeyPair reads the same file through lstat and ReadWholeFile, splices one pair into it
 * and writes it back with mode 0600. Both split lines with Words, so a pair one writes is read
 * back the same way by the other.
 */
#include "speech/key_file.h"

#include "core/logger.h"
#include "core/paths.h"
#include "platform/error.h"
#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace PubUtils {
namespace {

// One MiB (1 << 20 bytes): the size past which ReadKeyFile refuses the file, and the limit handed
// to ReadWholeFile when rewriting it.
constexpr std::size_t kMaxKeyFileSize = 1 << 20;

// Splits on any white space, so tabs, repeated spaces and a trailing \r are dropped; an empty or
// blank line gives no words.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

bool IsPairLine(const std::string& line) {
    const std::vector<std::string> words = Words(line);
    return words.size() == 2 && words[0][0] != '#';
}

// A key holding white space or '#' would read back as more than two words or as a comment line, so
// ReadKeyFile could never return it.
bool IsUsableKey(const std::string& key) {
    return !key.empty() && key.find_first_of(" \t\r\n\v\f#") == std::string::npos;
}

}  // namespace

std::string KeyFilePath() {
    return GetDataDir() + "/keys";
}

KeyFileWrite WriteFirstKeyPair(const std::string& path, const KeyPair& pair) {
    if (!IsUsableKey(pair.apiKey) || !IsUsableKey(pair.secretKey))
        return {false, "密钥不能为空，也不能含空格"};
    std::string content;
    struct stat st {};
    // lstat does not follow a link, so a symbolic link at path fails the regular-file test and is
    // refused; a missing file (ENOENT) starts from empty content.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return {false, path + " 不是普通文件"};
        auto existing = platform::ReadWholeFile(path, kMaxKeyFileSize);
        if (!existing)
            return {false, "无法读取 " + path + "：" + platform::ErrorText(errno)};
        content = std::move(*existing);
    } else if (errno != ENOENT) {
        return {false, "无法读取 " + path + "：" + platform::ErrorText(errno)};
    }
    const std::string line = pair.apiKey + " " + pair.secretKey;
    std::string updated;
    bool placed = false;
    std::size_t start = 0;
    // Walks the content line by line, each line keeping its own ending, so untouched lines come
    // out byte for byte. Example: "# c\nA B\nC D\n" with pair X Y gives "# c\nX Y\nC D\n"; a line
    // of other than two words met before any pair instead gets the new pair put in front of it.
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        end = end == std::string::npos ? content.size() : end + 1;
        const std::string current = content.substr(start, end - start);
        std::string bare = current;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r'))
            bare.pop_back();
        const bool comment = Words(bare).empty() || Words(bare)[0][0] == '#';
        if (!placed && IsPairLine(bare)) {
            // Appends the replaced line's own ending, \n or \r\n, or nothing on a last line that
            // has none.
            updated += line + current.substr(bare.size());
            placed = true;
        } else if (!placed && !comment) {
            updated += line + "\n" + current;  // a malformed line stays, after the new pair
            placed = true;
        } else {
            updated += current;
        }
        start = end;
    }
    // Neither a pair nor a malformed line was met: the pair goes at the end, after a newline is
    // added to a last line that lacks one.
    if (!placed) {
        if (!updated.empty() && updated.back() != '\n')
            updated += '\n';
        updated += line + "\n";
    }
    // The mode of an existing file is kept by the atomic write; a file open to others is closed.
    if (!platform::WriteFileAtomic(path, updated, 0600) || ::chmod(path.c_str(), 0600) != 0)
        return {false, "无法写入 " + path + "：" + platform::ErrorText(errno)};
    return {true, {}};
}

std::vector<KeyPair> ReadKeyFile(const std::string& path) {
    std::vector<KeyPair> keys;
    // With O_NOFOLLOW a link fails to open and is logged; only a missing file goes unlogged, and
    // errno is cleared so the caller does not see it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT)
            Log(Warning, "PubUtils::ReadKeyFile", "cannot open key file %s", path.c_str());
        errno = 0;
        return keys;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
        st.st_uid != ::geteuid() || st.st_size > static_cast<off_t>(kMaxKeyFileSize)) {
        ::close(fd);
        Log(Warning, "PubUtils::ReadKeyFile",
            "key file %s ignored: it must be a file of this user with mode 0600 (chmod 600)", path.c_str());
        return keys;
    }
    // Reads up to the size fstat gave, retrying on EINTR and stopping at end of file or on error;
    // the resize keeps only the bytes that came, should the file have shrunk meanwhile.
    std::string content(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    content.resize(got);

    std::istringstream lines(content);
    // Counts every line, comments and blanks included, so a warning's number matches the line in
    // the file.
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        const std::vector<std::string> words = Words(line);
        if (words.empty() || words[0][0] == '#')
            continue;
        if (words.size() != 2) {
            Log(Warning, "PubUtils::ReadKeyFile", "key file line %d skipped: expected API_KEY SECRET_KEY",
                number);
            continue;
        }
        keys.push_back({words[0], words[1]});
    }
    return keys;
}

}  // namespace PubUtils
