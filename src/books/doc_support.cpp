#include "books/doc_support.h"

#include "platform/file_ops.h"
#include "platform/text_codec.h"

#include <cerrno>
#include <cstring>
#include <optional>

namespace books {

BookError ReadBookBytes(const std::string& path, std::string& bytes, std::string& detail) {
    errno = 0;
    std::optional<std::string> data = platform::ReadWholeFile(path, kMaxBookFileBytes);
    if (!data) {
        const int error = errno;
        detail = path + ": " + std::strerror(error);
        return error == EFBIG ? BookError::TooBig : BookError::Unreadable;
    }
    bytes = std::move(*data);
    return BookError::None;
}

std::string ToValidUtf8(std::string_view text) {
    if (platform::IsValidUtf8(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = platform::Utf8SequenceLength(text, i);
        if (length == 0) {
            out += "\uFFFD";
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

std::string_view TrimSpace(std::string_view text) {
    static constexpr std::string_view kWide[] = {"\u3000", "\u00A0"};
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        if (space(text.front())) {
            text.remove_prefix(1);
            changed = true;
        }
        if (!text.empty() && space(text.back())) {
            text.remove_suffix(1);
            changed = true;
        }
        for (const std::string_view wide : kWide) {
            if (text.starts_with(wide)) {
                text.remove_prefix(wide.size());
                changed = true;
            }
            if (text.ends_with(wide)) {
                text.remove_suffix(wide.size());
                changed = true;
            }
        }
    }
    return text;
}

}  // namespace books
