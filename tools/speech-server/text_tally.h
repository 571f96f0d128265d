#pragma once
// How often each synthesis text was sent, so that a test can ask afterwards how many requests
// held some substring. Repeated texts (retries) cost one entry; past the caps new texts are no
// longer counted, which no test run comes near. Thread-safe.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

class TextTally {
public:
    static constexpr std::size_t kMaxTexts = 100000;
    static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

    void Record(const std::string& text);
    long Matching(const std::string& substring) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, long> counts_;
    std::size_t bytes_ = 0;
};
