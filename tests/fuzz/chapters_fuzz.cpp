// Chapters of a text: found only at heading lines, in order, at the line's start, with the trimmed
// line as title; the opening and one contents list are the only chapters of other names; a text
// with a heading line has chapters, the first at 0. A chapter's file
// name is safe whatever its title holds: no "/", no control character, valid UTF-8, at most
// kMaxChapterFileBytes bytes.
// Input: chapter number \0 text.

#include "fuzz_input.h"
#include "platform/text_codec.h"
#include "speech/chapters.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

void CheckFileName(long long number, std::string_view title) {
    const int n = static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, number)));
    const std::string name = PubUtils::ChapterFileName(n, title);
    FUZZ_CHECK(name.size() <= PubUtils::kMaxChapterFileBytes);
    FUZZ_CHECK(name.ends_with(".mp3"));
    FUZZ_CHECK(name != ".mp3" && name.front() != '.' && name.front() != ' ');
    FUZZ_CHECK(platform::IsValidUtf8(name));
    for (const char c : name)
        FUZZ_CHECK(c != '/' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%03d ", n);
    FUZZ_CHECK(name.starts_with(prefix));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const long long number = input.Number(1);
    const std::string_view text = input.Rest();

    CheckFileName(number, text.substr(0, 400));
    const std::vector<PubUtils::Chapter> chapters = PubUtils::FindChapters(text);

    // The headings, found line by line.
    std::map<std::size_t, std::string_view> headings;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        if (PubUtils::IsChapterHeading(line))
            headings.emplace(start, line);
        start = end + 1;
    }
    FUZZ_CHECK(headings.empty() == chapters.empty());
    if (chapters.empty())
        return 0;
    FUZZ_CHECK(chapters.front().offset == 0);
    int contents = 0;
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const PubUtils::Chapter& chapter = chapters[i];
        FUZZ_CHECK(!chapter.title.empty());
        if (i > 0)
            FUZZ_CHECK(chapter.offset > chapters[i - 1].offset && chapter.offset < text.size());
        CheckFileName(static_cast<long long>(i + 1), chapter.title);
        if (chapter.contents) {
            FUZZ_CHECK(++contents == 1 && chapter.title == PubUtils::kContentsTitle);
            continue;
        }
        if (chapter.title == PubUtils::kOpening)
            continue;
        FUZZ_CHECK(PubUtils::IsChapterHeading(chapter.title));
        // The first chapter starts at 0 even when blank lines come before its heading.
        const auto heading = i == 0 ? headings.begin() : headings.find(chapter.offset);
        FUZZ_CHECK(heading != headings.end());
        FUZZ_CHECK(heading->second.find(chapter.title) != std::string_view::npos);
    }
    return 0;
}
