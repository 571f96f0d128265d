/*
 * Reads and writes the play list's rows file as JSON through jsoncpp, and names, counts and
 * deletes the numbered typed-text files in the text folder. Load reads the whole file up to a size
 * cap, ParseRows checks its format, version and every row, and any failure renames the file aside
 * through SetAside. Save builds the same shape and hands it to an atomic write. TypedTextName and
 * TypedTextNumber turn a number into a file name and back, and TextPath, HighestTextNumber and
 * RemoveText build on them.
 */
#include "playlist/play_list_store.h"

#include "core/logger.h"
#include "platform/file_ops.h"

#include <json/json.h>

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <dirent.h>

#include <exception>

namespace {

constexpr char kTag[] = "PlayListStore";
constexpr std::string_view kTextPrefix = "文本";
constexpr std::string_view kTextSuffix = ".txt";
// Far beyond any real list; a larger file is not a rows file.
constexpr std::size_t kMaxRowsFileBytes = 64u << 20;

// All or nothing: one bad row fails the whole file, and why holds a short reason for the log.
// Every row comes back with missing false; Load fills it in.
bool ParseRows(const std::string& bytes, std::vector<PlayListStore::Row>& rows, std::string& why) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    bool parsed = false;
    // The reader throws when arrays or objects nest too deeply for it.
    try {
        parsed = reader->parse(bytes.data(), bytes.data() + bytes.size(), &root, nullptr);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed) {
        why = "not JSON";
        return false;
    }
    if (!root.isObject() || !root["format"].isString() ||
        root["format"].asString() != PlayListStore::kFormat) {
        why = "not a play list";
        return false;
    }
    if (!root["version"].isInt() || root["version"].asInt() != PlayListStore::kVersion) {
        // A newer program's file: left for it, not read in part.
        why = root["version"].isInt() ? "version " + std::to_string(root["version"].asInt()) + " unknown"
                                      : "no version";
        return false;
    }
    const Json::Value& list = root["rows"];
    if (!list.isArray()) {
        why = "no rows";
        return false;
    }
    // A row needs a non-empty string path and a bool typed; other members are ignored.
    for (const Json::Value& row : list) {
        if (!row.isObject() || !row["path"].isString() || row["path"].asString().empty() ||
            !row["typed"].isBool()) {
            why = "a bad row";
            return false;
        }
        rows.push_back({row["path"].asString(), row["typed"].asBool(), false});
    }
    return true;
}

// stat follows links; only a regular file counts, so a directory at the path makes the row
// missing.
bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string TypedTextName(int n) {
    return std::string(kTextPrefix) + std::to_string(n) + std::string(kTextSuffix);
}

// The digits must all be digits, start with 1 to 9 and fit in an int. Example: "12" gives 12;
// "012", "", "1a" and a number too large for an int give 0.
int TypedTextNumber(std::string_view name) {
    if (!name.starts_with(kTextPrefix) || !name.ends_with(kTextSuffix))
        return 0;
    const std::string_view digits =
        name.substr(kTextPrefix.size(), name.size() - kTextPrefix.size() - kTextSuffix.size());
    int n = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || digits.front() < '1' || digits.front() > '9' || error != std::errc() ||
        end != digits.data() + digits.size())
        return 0;
    return n;
}

PlayListStore::PlayListStore(std::string rowsFile, std::string textFolder)
    : rowsFile_(std::move(rowsFile)), textFolder_(std::move(textFolder)) {}

std::vector<PlayListStore::Row> PlayListStore::Load() {
    // Reset so that a read failure which sets no errno is logged as "not a file" rather than with
    // a stale error.
    errno = 0;
    const std::optional<std::string> bytes = platform::ReadWholeFile(rowsFile_, kMaxRowsFileBytes);
    if (!bytes) {
        // No file yet is an empty list and nothing is moved.
        if (errno == ENOENT)
            return {};
        SetAside(errno ? std::strerror(errno) : "not a file");
        return {};
    }
    std::vector<Row> rows;
    std::string why;
    if (!ParseRows(*bytes, rows, why)) {
        SetAside(why.c_str());
        return {};
    }
    for (Row& row : rows)
        row.missing = !IsFile(row.path);
    return rows;
}

// Takes the first free name: with ".bad" and ".bad.2" taken, the file becomes ".bad.3".
void PlayListStore::SetAside(const char* why) {
    std::string aside = rowsFile_ + ".bad";
    for (int n = 2; platform::PathExists(aside); ++n)
        aside = rowsFile_ + ".bad." + std::to_string(n);
    // When the rename fails the file stays at its name, and the warning gives the rename's error.
    if (::rename(rowsFile_.c_str(), aside.c_str()) == 0)
        Log(Warning, kTag, "%s unreadable (%s); kept as %s, the play list starts empty", rowsFile_.c_str(),
            why, aside.c_str());
    else
        Log(Warning, kTag, "%s unreadable (%s) and not moved aside (%s); the play list starts empty",
            rowsFile_.c_str(), why, std::strerror(errno));
}

bool PlayListStore::Save(const std::vector<Row>& rows) {
    // Writes the same format and version that ParseRows requires, so a saved file always reads
    // back.
    Json::Value root(Json::objectValue);
    root["format"] = kFormat;
    root["version"] = kVersion;
    Json::Value& list = root["rows"] = Json::Value(Json::arrayValue);
    for (const Row& row : rows) {
        Json::Value entry(Json::objectValue);
        entry["path"] = row.path;
        entry["typed"] = row.typed;
        list.append(std::move(entry));
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = " ";
    builder["emitUTF8"] = true;  // paths as their bytes, readable by people
    const std::string bytes = Json::writeString(builder, root) + "\n";
    // A failed write logs the error and returns false; the caller's rows are unchanged.
    if (platform::WriteFileAtomic(rowsFile_, bytes))
        return true;
    Log(Warning, kTag, "cannot write %s: %s", rowsFile_.c_str(), std::strerror(errno));
    return false;
}

std::string PlayListStore::TextPath(int n) {
    // A folder that cannot be made is only logged; the path is still returned, and opening it then
    // fails at the caller.
    if (!platform::IsDirectory(textFolder_) && !platform::MakeDirs(textFolder_))
        Log(Warning, kTag, "cannot make %s: %s", textFolder_.c_str(), std::strerror(errno));
    return textFolder_ + "/" + TypedTextName(n);
}

int PlayListStore::HighestTextNumber() const {
    int highest = 0;
    // A missing or unreadable folder gives 0; entries with other names count as 0.
    if (DIR* dir = ::opendir(textFolder_.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            highest = std::max(highest, TypedTextNumber(entry->d_name));
        ::closedir(dir);
    }
    return highest;
}

bool PlayListStore::RemoveText(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // Only a numbered text whose directory part is exactly textFolder_ as a string is deleted; any
    // other path returns false with nothing touched.
    if (slash == std::string::npos || path.substr(0, slash) != textFolder_ ||
        TypedTextNumber(std::string_view(path).substr(slash + 1)) == 0)
        return false;
    // A file already gone counts as deleted.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    Log(Warning, kTag, "cannot delete %s: %s", path.c_str(), std::strerror(errno));
    return false;
}
