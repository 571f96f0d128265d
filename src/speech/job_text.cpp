#include "speech/job_text.h"

#include <algorithm>

std::optional<JobText> PrepareJobText(const std::string& source, PubUtils::TextError* error) {
    JobText job;
    job.copy = PubUtils::GetCopyByFile(source, error);
    if (job.copy.empty())
        return std::nullopt;
    std::string text;
    if (!PubUtils::GetFileContext(job.copy, text, error))
        return std::nullopt;
    PubUtils::ToUtf8Text(text);
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    job.chapters = PubUtils::FindChapters(text);
    if (!PubUtils::SplitTextByChapters(text, job.chapters, job.pieces, job.firstPieces)) {
        if (error)
            *error = PubUtils::SplitFailure(text);
        return std::nullopt;
    }
    if (error)
        *error = PubUtils::TextError::None;
    return job;
}
