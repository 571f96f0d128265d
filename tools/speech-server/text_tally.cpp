/*
 * Keeps a count per distinct text under one mutex. Record raises or adds an entry, and Matching
 * sums the counts of every entry that contains the substring.
 */
#include "text_tally.h"

void TextTally::Record(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (const auto it = counts_.find(text); it != counts_.end()) {
        ++it->second;
        return;
    }
    if (counts_.size() >= kMaxTexts || bytes_ + text.size() > kMaxBytes)
        return;
    counts_.emplace(text, 1);
    bytes_ += text.size();
}

long TextTally::Matching(const std::string& substring) const {
    std::lock_guard lock(mutex_);
    long total = 0;
    // Scans all stored texts; an empty substring matches every one, so the result is the sum of
    // all counts.
    for (const auto& [text, count] : counts_) {
        if (text.find(substring) != std::string::npos)
            total += count;
    }
    return total;
}
