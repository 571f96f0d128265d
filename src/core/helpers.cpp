/*
 * Small text and file-name helpers: durations, MD5 in hexadecimal, cutting wide strings,
 * extensions, and choosing and copying to free names in a folder. ResultFileName and
 * UniqueFileName keep names within 255 bytes through WithSuffix, and UniqueFileName also records
 * each name it hands out in the caller's set. The copy helpers loop because a name found free can
 * be taken before the file or folder is created.
 */
#include "core/helpers.h"

#include "platform/file_ops.h"
#include "platform/text_codec.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace PubUtils {

// 3725 gives "01:02:05" and 125 gives "02:05"; hours above 99 take more digits.
std::string FormatDuration(int seconds) {
    const int hours = seconds / 3600;
    const int minutes = (seconds % 3600) / 60;
    const int secs = seconds % 60;
    char buffer[48];
    if (hours != 0)
        std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", hours, minutes, secs);
    else
        std::snprintf(buffer, sizeof buffer, "%02d:%02d", minutes, secs);
    return buffer;
}

std::string Md5Hex(std::string_view text) {
    // Empty input gives an empty result rather than a digest, as does a failed or wrong-length
    // digest.
    if (text.empty())
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0F]);
    }
    return hex;
}

std::wstring CutString(const std::wstring& text, const std::wstring& delimiter, bool fromEnd, bool keepFront,
                       bool keepDelimiter) {
    if (delimiter.empty())
        return text;
    // With "a.b.c" and ".": from the end, keepFront gives "a.b", keepDelimiter gives ".c",
    // otherwise "c". An empty or absent delimiter returns the text unchanged.
    const size_t p = fromEnd ? text.rfind(delimiter) : text.find(delimiter);
    if (p == std::wstring::npos)
        return text;
    if (keepFront)
        return text.substr(0, p);
    return text.substr(keepDelimiter ? p : p + delimiter.size());
}

// Only the last path component counts, and the dot is kept: "a.tar.gz" gives ".gz", while
// "dir.x/file" and ".bashrc" give nothing.
std::string_view FileExtension(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot);
}

namespace {

constexpr size_t kMaxNameBytes = 255;  // NAME_MAX of the usual file systems

// Drops whole characters from the end of a valid UTF-8 text until it is at most `bytes` long.
void CutToBytes(std::string& text, size_t bytes) {
    if (text.size() <= bytes)
        return;
    size_t end = bytes;
    // Backs up over continuation bytes (10xxxxxx) so the cut falls at a character's first byte;
    // text[end] is in range because end < size here.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
}

std::string WithSuffix(std::string stem, const std::string& suffix) {
    // A suffix of 255 bytes or more leaves no room for the stem.
    CutToBytes(stem, suffix.size() < kMaxNameBytes ? kMaxNameBytes - suffix.size() : 0);
    return stem + suffix;
}

}  // namespace

// "/books/My Book.epub" gives "My Book.mp3".
std::string ResultFileName(const std::string& textPath) {
    const size_t slash = textPath.find_last_of('/');
    std::string_view name(textPath);
    if (slash != std::string::npos)
        name.remove_prefix(slash + 1);
    name.remove_suffix(FileExtension(name).size());
    return WithSuffix(platform::WideToUtf8(platform::Utf8ToWide(name)), ".mp3");
}

// If "a.mp3" is taken in the set or exists in the folder, "a (2).mp3", "a (3).mp3" and so on are
// tried; the chosen name is added to the set, so later calls in the same run skip it before its
// file exists.
std::string UniqueFileName(const std::string& folder, const std::string& name, std::set<std::string>* taken) {
    const auto isFree = [&](const std::string& candidate) {
        return !(taken && taken->count(candidate)) && !platform::PathExists(folder + "/" + candidate);
    };
    std::string chosen = name;
    if (!isFree(chosen)) {
        const std::string extension(FileExtension(name));
        const std::string stem = name.substr(0, name.size() - extension.size());
        for (unsigned long n = 2;; ++n) {
            chosen = WithSuffix(stem, " (" + std::to_string(n) + ")" + extension);
            if (isFree(chosen))
                break;
        }
    }
    if (taken)
        taken->insert(chosen);
    return chosen;
}

// An EEXIST failure means the name was taken meanwhile; the name just tried is already in `taken`,
// so the next attempt picks another. Any other error ends at once, with `target` left at the path
// that failed.
bool CopyToFreeName(const std::string& source, const std::string& folder, const std::string& name,
                    std::set<std::string>& taken, std::string& target) {
    constexpr int kNameRaces = 20;
    for (int attempt = 0; attempt < kNameRaces; ++attempt) {
        target = folder + "/" + UniqueFileName(folder, name, &taken);
        if (platform::CopyFileNew(source, target))
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool CopyFolderToFreeName(const std::string& source, const std::string& folder, const std::string& name,
                          std::set<std::string>& taken, std::string& target) {
    constexpr int kNameRaces = 20;
    bool made = false;
    // The folder is made under a free name first, with the same retry on EEXIST as the file copy.
    for (int attempt = 0; attempt < kNameRaces && !made; ++attempt) {
        target = folder + "/" + UniqueFileName(folder, name, &taken);
        made = ::mkdir(target.c_str(), 0755) == 0;
        if (!made && errno != EEXIST)
            return false;
    }
    if (!made)
        return false;
    DIR* dir = ::opendir(source.c_str());
    if (!dir)
        return false;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        struct stat st {};
        // Only regular files are copied: links are not followed, and folders and other kinds are
        // skipped.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // Sorted, so the files are copied in name order; the first failed copy returns false with the
    // folder partly filled.
    std::sort(names.begin(), names.end());
    for (const std::string& file : names)
        if (!platform::CopyFileNew(source + "/" + file, target + "/" + file))
            return false;
    return true;
}

}  // namespace PubUtils
