#pragma once
// Shared by the fuzz targets: cutting one input into the parts a target needs, and a check that
// names the broken property before it aborts (libFuzzer then keeps the input).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

// Parts are separated by a zero byte, so hand-made seeds stay readable (printf '...\0...').
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    // Up to the next zero byte (which is dropped), or all that is left.
    std::string_view Part() {
        const std::size_t zero = rest_.find('\0');
        const std::string_view part = rest_.substr(0, zero);
        rest_.remove_prefix(zero == std::string_view::npos ? rest_.size() : zero + 1);
        return part;
    }
    // A number from the next part's decimal digits (a leading "-" allowed), else fallback.
    long long Number(long long fallback = 0) {
        const std::string text(Part());
        char* end = nullptr;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        return text.empty() || *end != '\0' ? fallback : value;
    }
    std::string_view Rest() {
        const std::string_view rest = rest_;
        rest_ = {};
        return rest;
    }
    bool Empty() const { return rest_.empty(); }

private:
    std::string_view rest_;
};
