/*
 * Turns the update server's JSON documents and the local file list into plain structs with
 * jsoncpp, and compares dotted versions. Both document parsers go through the one strict reader
 * Parse. Member and StringOf then read values leniently, so a wrong type becomes null or an empty
 * text. ReadFileObject turns one "files" element into an UpdateFileEntry, and IsInstalledPath
 * decides whether that entry is kept. Problems end up in the document's error text.
 */
#include "maintenance/update_documents.h"

#include <json/json.h>

#include <algorithm>
#include <memory>

namespace {

// A null document when the text does not parse; error then says why (never empty).
Json::Value Parse(std::string_view text, std::string* error) {
    Json::CharReaderBuilder builder;
    // Comments and anything after the value, as in "{} x", make the text fail to parse.
    builder["allowComments"] = false;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // The reader throws when arrays or objects nest too deeply for it.
    try {
        if (reader->parse(text.data(), text.data() + text.size(), &root, &errors))
            return root;
    } catch (const std::exception& e) {
        errors = e.what();
    }
    *error = errors.empty() ? std::string("syntax error") : errors;
    return Json::Value();
}

// Like a lenient reader: a missing key, or a value that is no object, reads as null.
Json::Value Member(const Json::Value& object, const char* key) {
    // The isObject check keeps get from being called on arrays or scalars.
    return object.isObject() ? object.get(key, Json::Value()) : Json::Value();
}

std::string StringOf(const Json::Value& value) {
    // Numbers, booleans and null read as an empty text.
    return value.isString() ? value.asString() : std::string();
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Any other character counts as 0.
    return 0;
}

std::array<std::uint8_t, 20> ParseDigest(const std::string& hex) {
    std::array<std::uint8_t, 20> digest{};
    for (size_t i = 0; i < digest.size(); ++i) {
        // Digits past the text's end count as 0: "a1f" gives bytes 0xA1, 0xF0, then zeros.
        // Characters after the 40th are ignored.
        const int high = 2 * i < hex.size() ? HexDigit(hex[2 * i]) : 0;
        const int low = 2 * i + 1 < hex.size() ? HexDigit(hex[2 * i + 1]) : 0;
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return digest;
}

std::uint32_t SizeOf(const Json::Value& value) {
    if (value.isUInt64())
        return static_cast<std::uint32_t>(value.asUInt64());
    if (value.isInt64())
        return static_cast<std::uint32_t>(value.asInt64());
    if (value.isDouble() && value.asDouble() >= 0 && value.asDouble() < 4294967296.0)
        return static_cast<std::uint32_t>(value.asDouble());
    return 0;
}

// A name relative to the installation folder that stays inside it.
bool IsInstalledPath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
        return false;
    // Running to begin == size also checks the last segment. "a/.." fails on its second segment,
    // while "a/..b" and "a//b" pass.
    for (std::size_t begin = 0; begin <= path.size();) {
        const std::size_t slash = std::min(path.find('/', begin), path.size());
        if (path.substr(begin, slash - begin) == "..")
            return false;
        begin = slash + 1;
    }
    return true;
}

UpdateFileEntry ReadFileObject(const Json::Value& object, const std::string& installDir) {
    UpdateFileEntry entry;
    entry.path = StringOf(Member(object, "path"));
    // Built from the unchecked path; ParseFileList drops the entry afterwards when the path fails
    // the check.
    entry.localPath = installDir + "/" + entry.path;
    entry.size = SizeOf(Member(object, "size"));
    entry.digest = ParseDigest(StringOf(Member(object, "digest")));
    return entry;
}

}  // namespace

VersionDocument ParseVersionDocument(std::string_view text) {
    VersionDocument document;
    const Json::Value root = Parse(text, &document.error);
    const Json::Value latest = Member(root, "latest-version");
    const Json::Value minimum = Member(root, "minimum-required");
    // After a parse failure the root is null, so both members fail this test and the parser's
    // reason is kept.
    if (!latest.isString() || !minimum.isString()) {
        if (document.error.empty())
            document.error = "latest-version and minimum-required must be texts";
        return document;
    }
    document.ok = true;
    document.latest = latest.asString();
    document.minimum = minimum.asString();
    return document;
}

FileListDocument ParseFileList(std::string_view text, const std::string& installDir) {
    FileListDocument document;
    const Json::Value root = Parse(text, &document.error);
    document.parsed = document.error.empty();
    if (!root.isObject()) {
        if (document.error.empty())
            document.error = "not a JSON object";
        return document;
    }
    // Ok as soon as the root is an object, even with no "version" or "files".
    document.ok = true;
    const Json::Value version = Member(root, "version");
    if (version.isString()) {
        document.version = version.asString();
        document.hasVersion = true;
    }
    const Json::Value files = Member(root, "files");
    // "files" missing or not an array gives an ok document with no files and no error.
    if (!files.isArray())
        return document;
    for (const Json::Value& object : files) {
        UpdateFileEntry entry = ReadFileObject(object, installDir);
        // An entry without a usable path names no file of the installation: it is left out.
        if (!IsInstalledPath(entry.path)) {
            // The same message stands for one or many left-out entries; the remaining entries are
            // still read.
            document.error = "a file entry has no path inside the installation folder";
            continue;
        }
        document.files.push_back(std::move(entry));
    }
    return document;
}

bool VersionLess(std::string_view left, std::string_view right) {
    const auto next = [](std::string_view& rest) {
        const size_t dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        // Once no dot is left, that side becomes empty and every further part reads as 0.
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        return part;
    };
    const auto digits = [](std::string_view part) {
        size_t n = 0;
        while (n < part.size() && part[n] >= '0' && part[n] <= '9')
            ++n;
        return n;
    };
    while (!left.empty() || !right.empty()) {
        const std::string_view a = next(left);
        const std::string_view b = next(right);
        std::string_view numberA = a.substr(0, digits(a));
        std::string_view numberB = b.substr(0, digits(b));
        // Compared as digit strings: no part is too long for it.
        while (!numberA.empty() && numberA[0] == '0')
            numberA.remove_prefix(1);
        while (!numberB.empty() && numberB[0] == '0')
            numberB.remove_prefix(1);
        if (numberA.size() != numberB.size())
            return numberA.size() < numberB.size();
        if (numberA != numberB)
            return numberA < numberB;
        const std::string_view suffixA = a.substr(digits(a));
        const std::string_view suffixB = b.substr(digits(b));
        if (suffixA != suffixB)
            return suffixA < suffixB;
    }
    // Equal versions, "1.0" and "1.0.0" among them, are not less either way.
    return false;
}
