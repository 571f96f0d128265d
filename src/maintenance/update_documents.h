#pragma once
// The update server's two JSON documents ("/version/<app>": the latest and the minimum required
// version; "/latest/<app>": the files of the latest version) and the local version file "ver" (the
// installed version and its files). Parsing never throws: a document that does not parse or lacks
// what it must hold gives ok false and a reason.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct UpdateFileEntry {
    std::string localPath;  // installation folder + "/" + path
    std::string path;       // relative to the installation folder
    std::uint32_t size = 0;
    std::array<std::uint8_t, 20> digest{};  // SHA-1 of the content
};

struct VersionDocument {
    bool ok = false;
    std::string error;
    std::string latest;
    std::string minimum;
};

// {"latest-version": "...", "minimum-required": "..."}: both must be strings.
VersionDocument ParseVersionDocument(std::string_view text);

struct FileListDocument {
    bool ok = false;      // the text is a JSON object
    bool parsed = false;  // the text is JSON, an object or not
    std::string error;    // why not, or which entries were left out
    std::string version;  // "version", when it is a string
    bool hasVersion = false;
    std::vector<UpdateFileEntry> files;  // "files": objects with "path", "size", "digest"
};

// The latest file list, or the local version file. Entries whose path is empty, absolute or leads
// out of installDir are left out (error then says so).
FileListDocument ParseFileList(std::string_view text, const std::string& installDir);

// Dotted versions part by part as numbers ("1.0.10" after "1.0.9"), a missing part counting as 0;
// what follows a part's digits compares as text.
bool VersionLess(std::string_view left, std::string_view right);
