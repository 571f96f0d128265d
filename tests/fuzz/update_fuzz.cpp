// The update server's version document and file list, and the local version file: any bytes give
// a result (never an exception), what parses comes back the same from a document written anew,
// every file entry lies inside the installation folder, and versions are ordered consistently.
// Input: version document \0 latest file list \0 local version file.

#include "fuzz_input.h"
#include "maintenance/update_documents.h"

#include <cstdio>

namespace {

const std::string kInstallDir = "/opt/parlatto";

std::string Hex(const std::array<std::uint8_t, 20>& digest) {
    std::string hex;
    char two[3];
    for (const std::uint8_t byte : digest) {
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    return hex;
}

// A JSON string of the bytes as they are: the reader takes any byte above 0x7F as it comes, where
// the library's writer would re-encode what is not UTF-8.
std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

bool InsideInstallDir(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos)
        return false;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        const std::size_t slash = std::min(path.find('/', begin), path.size());
        if (path.compare(begin, slash - begin, "..") == 0 && slash - begin == 2)
            return false;
        begin = slash + 1;
    }
    return true;
}

void CheckFileList(std::string_view text) {
    const FileListDocument document = ParseFileList(text, kInstallDir);
    FUZZ_CHECK(document.ok || !document.error.empty());
    if (!document.ok) {
        FUZZ_CHECK(document.files.empty());
        return;
    }
    std::string written = "{\"files\":[";
    for (const UpdateFileEntry& entry : document.files) {
        FUZZ_CHECK(InsideInstallDir(entry.path));
        FUZZ_CHECK(entry.localPath == kInstallDir + "/" + entry.path);
        written += (written.back() == '[' ? "" : ",") + std::string("{\"path\":") + Quote(entry.path) +
                   ",\"size\":" + std::to_string(entry.size) + ",\"digest\":\"" + Hex(entry.digest) + "\"}";
    }
    written += "]";
    if (document.hasVersion)
        written += ",\"version\":" + Quote(document.version);
    written += "}";
    // Written anew, the list reads back the same.
    const FileListDocument again = ParseFileList(written, kInstallDir);
    FUZZ_CHECK(again.ok && again.hasVersion == document.hasVersion && again.version == document.version);
    FUZZ_CHECK(again.files.size() == document.files.size());
    for (std::size_t i = 0; i < again.files.size(); ++i) {
        FUZZ_CHECK(again.files[i].path == document.files[i].path);
        FUZZ_CHECK(again.files[i].size == document.files[i].size);
        FUZZ_CHECK(again.files[i].digest == document.files[i].digest);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::string_view versionText = input.Part();
    const std::string_view latestText = input.Part();
    const std::string_view localText = input.Rest();

    const VersionDocument version = ParseVersionDocument(versionText);
    FUZZ_CHECK(version.ok || !version.error.empty());
    if (version.ok) {
        const VersionDocument again =
            ParseVersionDocument("{\"latest-version\":" + Quote(version.latest) +
                                 ",\"minimum-required\":" + Quote(version.minimum) + "}");
        FUZZ_CHECK(again.ok && again.latest == version.latest && again.minimum == version.minimum);
    }
    CheckFileList(latestText);
    CheckFileList(localText);

    // The order of versions is a strict weak order: never a < a, never both a < b and b < a, and
    // transitive, on what the documents hold.
    const std::string versions[] = {version.latest, version.minimum, std::string(versionText.substr(0, 64)),
                                    "1.0.6"};
    for (const std::string& a : versions) {
        FUZZ_CHECK(!VersionLess(a, a));
        for (const std::string& b : versions) {
            FUZZ_CHECK(!(VersionLess(a, b) && VersionLess(b, a)));
            const bool equivalent = !VersionLess(a, b) && !VersionLess(b, a);
            for (const std::string& c : versions) {
                if (VersionLess(a, b) && VersionLess(b, c))
                    FUZZ_CHECK(VersionLess(a, c));
                if (equivalent)
                    FUZZ_CHECK(VersionLess(a, c) == VersionLess(b, c));
            }
        }
    }
    return 0;
}
