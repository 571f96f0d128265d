/*
 * Turns a source file into a JobText. PrepareJobText copies the file, reads it as a book (with
 * chapters and metadata) or as plain text converted to UTF-8, and strips zero bytes while shifting
 * chapter offsets. It searches for headings only when no chapters came with the file.
 * SettleChapters then orders the chapters, anchors them at 0, may cut out the contents list and
 * drops blank ones before the text is split into pieces per chapter. For PDFs, MarkPrintedContents
 * first adds a found contents list ahead of the book's chapters.
 */
#include "speech/job_text.h"

#include "books/read_book.h"
#include "core/logger.h"
#include "platform/file_ops.h"

#include <algorithm>

namespace {

// Nothing but spaces, line breaks, full-width spaces and byte-order marks.
bool IsBlank(std::string_view text) {
    constexpr std::string_view kFullWidthSpace = "\xE3\x80\x80";
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // Both marks take three bytes in UTF-8, so each is skipped whole; an empty view counts as
    // blank.
    while (!text.empty()) {
        if (std::string_view(" \t\r\n").find(text.front()) != std::string_view::npos)
            text.remove_prefix(1);
        else if (text.starts_with(kFullWidthSpace) || text.starts_with(kBom))
            text.remove_prefix(3);
        else
            return false;
    }
    return true;
}

// A failed read leaves its reason in error and yields nothing; otherwise the text is converted to
// UTF-8 in place.
std::optional<std::string> ReadPlainText(const std::string& copy, PubUtils::TextError* error) {
    std::string text;
    if (!PubUtils::GetFileContext(copy, text, error))
        return std::nullopt;
    PubUtils::ToUtf8Text(text);
    return text;
}

}  // namespace

// Only the first contents list found is considered, and it is used only when it ends at or before
// the book's first chapter. For example, a list at 100 ending at 800 with the first chapter at 900
// inserts the list at 100 and kOpening at 800; with the first chapter at 800, only the list is
// inserted.
void MarkPrintedContents(std::string_view text, std::vector<PubUtils::Chapter>& chapters) {
    if (chapters.empty())
        return;
    const std::vector<PubUtils::Chapter> found = PubUtils::FindChapters(text);
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (!found[i].contents)
            continue;
        const std::size_t end = i + 1 < found.size() ? found[i + 1].offset : text.size();
        const std::size_t first = chapters.front().offset;
        if (end > first)
            return;  // it runs into the book's own chapters: not a list of them alone
        std::vector<PubUtils::Chapter> marked{{PubUtils::kContentsTitle, found[i].offset, true}};
        if (end < first)
            marked.push_back({PubUtils::kOpening, end, false});
        chapters.insert(chapters.begin(), marked.begin(), marked.end());
        return;
    }
}

void SettleChapters(std::string& text, std::vector<PubUtils::Chapter>& chapters, bool skipContents) {
    std::vector<PubUtils::Chapter> settled;
    for (PubUtils::Chapter& chapter : chapters) {
        // Chapters past the end of the text, or not strictly after the last kept one, are dropped,
        // so offsets strictly increase: 0, 50, 50, 30 keep only 0 and 50.
        if (chapter.offset > text.size() || (!settled.empty() && chapter.offset <= settled.back().offset))
            continue;
        // Non-blank text ahead of the first kept chapter becomes a kOpening chapter at 0.
        if (settled.empty() && chapter.offset > 0 &&
            !IsBlank(std::string_view(text).substr(0, chapter.offset)))
            settled.push_back({PubUtils::kOpening, 0});
        settled.push_back(std::move(chapter));
    }
    if (!settled.empty())
        settled.front().offset = 0;
    const auto endOf = [&](std::size_t i) {
        return i + 1 < settled.size() ? settled[i + 1].offset : text.size();
    };
    // Contents chapters are cut out of the text, and the other chapters are re-based on the
    // shortened text. A contents chapter at 0-200 before chapters at 200 and 900 leaves those at 0
    // and 700.
    if (skipContents) {
        std::string kept;
        kept.reserve(text.size());
        std::vector<PubUtils::Chapter> rest;
        for (std::size_t i = 0; i < settled.size(); ++i) {
            const std::string_view part =
                std::string_view(text).substr(settled[i].offset, endOf(i) - settled[i].offset);
            if (settled[i].contents)
                continue;
            rest.push_back({std::move(settled[i].title), kept.size(), false});
            kept += part;
        }
        // With no chapters, the text is left as it is.
        if (!settled.empty()) {
            text = std::move(kept);
            settled = std::move(rest);
        }
    }
    // A chapter with nothing to say is no chapter: its blank text goes to the one before.
    std::vector<PubUtils::Chapter> spoken;
    // A blank chapter after a spoken one is dropped, and its range joins the previous chapter. A
    // blank chapter with none spoken before it passes offset 0 to the next chapter, and is kept
    // only when it is the last.
    for (std::size_t i = 0; i < settled.size(); ++i) {
        const bool blank =
            IsBlank(std::string_view(text).substr(settled[i].offset, endOf(i) - settled[i].offset));
        if (blank && !spoken.empty())
            continue;
        if (blank && i + 1 < settled.size()) {
            // A blank first chapter: the next one starts at 0 instead.
            settled[i + 1].offset = 0;
            continue;
        }
        spoken.push_back(std::move(settled[i]));
    }
    chapters = std::move(spoken);
}

std::optional<JobText> PrepareJobText(const std::string& source, const TextOptions& options,
                                      PubUtils::TextError* error) {
    JobText job;
    job.copy = PubUtils::GetCopyByFile(source, error);
    if (job.copy.empty())
        return std::nullopt;
    std::string text;
    // Any format but plain text is read as a book, and its chapter offsets index the extracted
    // text.
    const bool book = books::FormatOf(source) != books::Format::Text;
    if (book) {
        books::BookResult read = books::ReadBook(job.copy, {.skipContents = options.skipContents});
        if (!read.book) {
            Log(Warning, "PrepareJobText", "cannot read the book %s: %s%s%s", source.c_str(),
                books::BookErrorText(read.error), read.detail.empty() ? "" : ": ", read.detail.c_str());
            if (error)
                *error = PubUtils::FromBookError(read.error);
            return std::nullopt;
        }
        text = std::move(read.book->text);
        for (books::BookChapter& chapter : read.book->chapters)
            job.chapters.push_back({std::move(chapter.title), chapter.offset, false});
        if (books::FormatOf(source) == books::Format::Pdf)
            MarkPrintedContents(text, job.chapters);
        job.info = {std::move(read.book->title), std::move(read.book->author), std::move(read.book->cover),
                    std::move(read.book->coverType)};
    } else {
        std::optional<std::string> plain = ReadPlainText(job.copy, error);
        if (!plain)
            return std::nullopt;
        text = std::move(*plain);
    }
    // Removing zero bytes moves what follows them: the book's offsets move along.
    if (text.find('\0') != std::string::npos) {
        std::string clean;
        clean.reserve(text.size());
        std::size_t next = 0;
        for (std::size_t at = 0; at < text.size(); ++at) {
            // A chapter whose offset equals this position moves to the cleaned length before the
            // byte is handled: "a\0b" with a chapter at 2 moves it to 1. Chapters are walked in
            // order.
            while (next < job.chapters.size() && job.chapters[next].offset == at)
                job.chapters[next++].offset = clean.size();
            if (text[at] != '\0')
                clean += text[at];
        }
        // Chapters the walk never reached are clamped to the cleaned length.
        for (; next < job.chapters.size(); ++next)
            job.chapters[next].offset = std::min(job.chapters[next].offset, clean.size());
        text = std::move(clean);
    }
    if (job.chapters.empty())
        job.chapters = PubUtils::FindChapters(text);
    SettleChapters(text, job.chapters, options.skipContents);
    if (book) {
        // The text is saved under kBookTextName in the copy's folder. A copy path with no slash
        // gives just the name, since npos + 1 wraps to 0.
        const std::string kept = job.copy.substr(0, job.copy.rfind('/') + 1) + kBookTextName;
        if (!platform::WriteFileAtomic(kept, text, 0644))
            Log(Warning, "PrepareJobText", "cannot keep the text of %s in %s", source.c_str(), kept.c_str());
    }
    // On a split failure, SplitFailure derives the error from the text; on success the error is
    // reset to None.
    if (!PubUtils::SplitTextByChapters(text, job.chapters, job.pieces, job.firstPieces)) {
        if (error)
            *error = PubUtils::SplitFailure(text);
        return std::nullopt;
    }
    if (error)
        *error = PubUtils::TextError::None;
    return job;
}
