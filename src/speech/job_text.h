#pragma once
// A source text made ready for conversion: copied into its job folder (GetCopyByFile), read,
// decoded to UTF-8, stripped of zero bytes (they cannot be spoken and would cut a piece's text
// short), its chapters found and every chapter cut into pieces of its own. The one road from a
// file to pieces, so that a new kind of source changes only this step.

#include "speech/chapters.h"
#include "speech/text_loader.h"

#include <optional>
#include <string>
#include <vector>

struct JobText {
    std::string copy;  // the copy in the job folder
    std::vector<std::string> pieces;
    std::vector<PubUtils::Chapter> chapters;  // none: the text is one chapter
    std::vector<int> firstPieces;             // of each chapter
};

// Nothing, with the reason when asked, when the text cannot be copied, read or cut.
std::optional<JobText> PrepareJobText(const std::string& source, PubUtils::TextError* error = nullptr);
