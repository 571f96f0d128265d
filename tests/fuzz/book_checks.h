#pragma once
// Properties the book fuzz targets share.

#include "fuzz_input.h"
#include "platform/text_codec.h"

#include <string_view>

// An archive path from an href: relative, no empty, "." or ".." segment, so it stays in the archive.
inline void CheckArchivePath(std::string_view path) {
    FUZZ_CHECK(!path.empty());
    FUZZ_CHECK(path.front() != '/' && path.back() != '/');
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        FUZZ_CHECK(!part.empty() && part != "." && part != "..");
        start = end + 1;
    }
}

// A title or name as the readers give it: valid UTF-8, trimmed, no runs of spaces, on one line.
inline void CheckCollapsed(std::string_view text) {
    FUZZ_CHECK(platform::IsValidUtf8(text));
    FUZZ_CHECK(text.empty() || (text.front() != ' ' && text.back() != ' '));
    FUZZ_CHECK(text.find("  ") == std::string_view::npos);
    FUZZ_CHECK(text.find_first_of("\n\r\t") == std::string_view::npos);
}
