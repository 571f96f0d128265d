// The settings file: setting one key changes one line (or adds one, or a section) and nothing
// else, reads back as written, and leaves every other key of the file as it was.
// Input: section \0 key \0 value \0 file content.

#include "core/ini_file.h"
#include "fuzz_input.h"

#include <algorithm>
#include <vector>

namespace {

std::string_view Trim(std::string_view s) {
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Every "section/key" pair the file seems to hold, found the simple way.
std::vector<std::pair<std::string, std::string>> NamesIn(std::string_view content) {
    std::vector<std::pair<std::string, std::string>> names;
    std::string section;
    while (!content.empty()) {
        const std::size_t nl = content.find('\n');
        std::string_view line = Trim(content.substr(0, nl));
        content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
        if (!line.empty() && line.back() == '\r')
            line = Trim(line.substr(0, line.size() - 1));
        if (line.starts_with("[")) {
            section = std::string(Trim(line.substr(1, line.find(']') - 1)));
        } else if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
            names.emplace_back(section, std::string(Trim(line.substr(0, eq))));
        }
        if (names.size() >= 16)
            break;
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::string_view section = input.Part();
    const std::string_view key = input.Part();
    const std::string_view value = input.Part();
    const std::string_view content = input.Rest();

    // Reading never fails on any text.
    (void)IniFile::Find(content, section, key);
    if (!IniFile::NamesUsable(section, key))
        return 0;

    const std::string out = IniFile::Set(content, section, key, value);

    // The value reads back as written, without the blanks around it and with line breaks as spaces.
    std::string expected(Trim(value));
    std::replace(expected.begin(), expected.end(), '\r', ' ');
    std::replace(expected.begin(), expected.end(), '\n', ' ');
    expected = std::string(Trim(expected));
    const std::optional<std::string> read = IniFile::Find(out, section, key);
    FUZZ_CHECK(read.has_value());
    FUZZ_CHECK(*read == expected);

    // Only one line differs: the text before and after it is the old file's, byte for byte.
    std::size_t prefix = 0;
    while (prefix < content.size() && prefix < out.size() && content[prefix] == out[prefix])
        ++prefix;
    std::size_t suffix = 0;
    while (suffix < content.size() - prefix && suffix < out.size() - prefix &&
           content[content.size() - 1 - suffix] == out[out.size() - 1 - suffix])
        ++suffix;
    const std::string_view removed = content.substr(prefix, content.size() - prefix - suffix);
    const std::string_view added = std::string_view(out).substr(prefix, out.size() - prefix - suffix);
    FUZZ_CHECK(removed.find('\n') == std::string_view::npos);
    FUZZ_CHECK(std::count(added.begin(), added.end(), '\n') <= 3);

    // Every other key keeps its value.
    for (const auto& [otherSection, otherKey] : NamesIn(content)) {
        if (otherKey.empty() || (Trim(otherSection) == Trim(section) && Trim(otherKey) == Trim(key)))
            continue;
        // Names equal but for ASCII case are the same setting.
        auto lower = [](std::string s) {
            for (char& c : s)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            return s;
        };
        if (lower(otherSection) == lower(std::string(Trim(section))) &&
            lower(otherKey) == lower(std::string(Trim(key))))
            continue;
        FUZZ_CHECK(IniFile::Find(content, otherSection, otherKey) ==
                   IniFile::Find(out, otherSection, otherKey));
    }

    // Setting it again to the same value changes nothing.
    FUZZ_CHECK(IniFile::Set(out, section, key, value) == out);
    return 0;
}
