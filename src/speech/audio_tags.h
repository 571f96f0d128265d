#pragma once
// The ID3v2 tag of a result: title, artist, album, track number, a front cover (APIC) and chapter
// marks (a CHAP frame per chapter with its title, under one ordered, top-level CTOC), written with
// TagLib. The audio frames stay as they are.

#include <cstdint>
#include <string>
#include <vector>

namespace PubUtils {

struct ChapterMark {
    std::string title;
    std::uint32_t startMs = 0;
    std::uint32_t endMs = 0;
};

struct AudioTags {
    std::string title;
    std::string album;
    int track = 0;  // 0: none
    std::vector<ChapterMark> chapters;
    std::string artist;     // empty: none
    std::string cover;      // image bytes; empty: none
    std::string coverType;  // its MIME type
};

// Replaces the file's tags with these; false (with the reason) when TagLib cannot.
bool WriteAudioTags(const std::string& path, const AudioTags& tags, std::string* error = nullptr);

}  // namespace PubUtils
