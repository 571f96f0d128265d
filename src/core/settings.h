#pragma once
// The settings of section "Parlatto" of the per-user "config.ini". Never cached: every read opens
// the file again. Every write goes to the per-user file and then to the mirror in the
// installation folder, when that folder exists.

#include <climits>
#include <string>
#include <string_view>

// Every key the program reads or writes, declared once: its name, type, default and valid range.
struct IntSetting {
    const char* key;
    int defaultValue;
    int min = INT_MIN;
    int max = INT_MAX;
};
struct TextSetting {
    const char* key;
    const char* defaultValue;
};

namespace Setting {
inline constexpr IntSetting AudioType{"AudioType", 1};  // 1 to 4; any other value speaks the first voice
inline constexpr IntSetting Debug{"Debug", 0};
inline constexpr TextSetting DownloadUrl{"DownloadURL", ""};
inline constexpr TextSetting UploadLogTime{"UploadLogTime", "0"};
inline constexpr TextSetting UpdateUrl{"UpdateUrl", "http://update.parlatto.example:19999"};
inline constexpr TextSetting AppName{"AppName", "Parlatto"};
inline constexpr TextSetting TokenUrl{"TokenUrl", "https://aip.baidubce.com/oauth/2.0/token"};
inline constexpr TextSetting SynthesisUrl{"SynthesisUrl", "http://tsn.baidu.com/text2audio"};
inline constexpr TextSetting Engine{"Engine", ""};  // "local" or "cloud"; absent: decided by the keys
inline constexpr IntSetting Speed{"Speed", 5, 0, 15};
// 1: each chapter also becomes an MP3 of its own; 1: subtitles (SRT and LRC) beside the MP3.
inline constexpr IntSetting ChapterFiles{"ChapterFiles", 0, 0, 1};
inline constexpr IntSetting Subtitles{"Subtitles", 0, 0, 1};
// 1: a text's or book's contents list is left out of the audio.
inline constexpr IntSetting SkipContents{"SkipContents", 1, 0, 1};
inline constexpr IntSetting Pitch{"Pitch", 5, 0, 15};
inline constexpr IntSetting Volume{"Volume", 5, 0, 15};
inline constexpr IntSetting RequestsPerSecond{"RequestsPerSecond", 1, 1, 20};
inline constexpr IntSetting PieceCacheMb{"PieceCacheMB", 2048, 0};
}  // namespace Setting

// The stored value, or the default when it is absent or outside the range.
int ReadSetting(const IntSetting& setting);
// The whole stored value as UTF-8, or the default when it is absent.
std::string ReadSetting(const TextSetting& setting);
// Whether the file holds the key at all.
bool HasSetting(const TextSetting& setting);
// False, writing nothing, for a value outside the range.
bool WriteSetting(const IntSetting& setting, int value);
void WriteSetting(const TextSetting& setting, std::string_view value);
// The update checker's reader: the same file, found without resolving (or creating) the data folder.
std::string ReadUpdateSetting(const TextSetting& setting);

// The underlying readers and writers by key name; values are never cut.
int ReadConfigInt(const std::wstring& key, int defaultValue);
std::wstring ReadConfigString(const std::wstring& key, const std::wstring& defaultValue);
void WriteConfigString(const std::wstring& key, const std::wstring& value);
void WriteConfigInt(const std::wstring& key, int value);
std::wstring ReadUpdateConfigString(const std::wstring& key, const std::wstring& defaultValue);

// The integer a stored text stands for: blanks, a sign and decimal digits; no digits read as 0.
int ParseConfigInt(const std::string& text);
