/*
 * Reads and writes section "Parlatto" of the per-user settings file through IniFile, opening the
 * file again on every call. Integer texts go through ParseConfigInt, and the typed setting readers
 * then apply each setting's default and range. Each write goes to the per-user file first, then to
 * the mirror path when the folder holding it exists. The update readers build their path from the
 * user data home themselves.
 */
#include "core/settings.h"

#include "core/ini_file.h"
#include "core/paths.h"
#include "core/text_convert.h"
#include "platform/file_ops.h"
#include "platform/process_info.h"

#include <climits>

namespace {

constexpr char kSection[] = "Parlatto";

std::wstring ReadString(const std::string& path, const std::wstring& key, const std::wstring& defaultValue) {
    const auto value = IniFile::Read(path, kSection, WideToUtf8(key));
    return value ? AnsiToWide(*value) : defaultValue;
}

}  // namespace

int ParseConfigInt(const std::string& text) {
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos)
        return 0;
    bool negative = false;
    if (text[i] == '-' || text[i] == '+')
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Stopping just past INT_MAX + 1 keeps the long long from overflowing on a long run of
        // digits. "-2147483648" still reaches INT_MAX + 1 exactly and negates to INT_MIN, while
        // "99999999999" stops early and clamps to INT_MAX.
        if (value > static_cast<long long>(INT_MAX) + 1)
            break;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

int ReadConfigInt(const std::wstring& key, int defaultValue) {
    const auto value = IniFile::Read(WideToAnsi(PubUtils::GetConfigPath(false)), kSection, WideToUtf8(key));
    // An empty stored value such as "Speed=" gives the default, not the 0 that ParseConfigInt
    // would return.
    if (!value || value->empty())
        return defaultValue;
    return ParseConfigInt(*value);
}

std::wstring ReadConfigString(const std::wstring& key, const std::wstring& defaultValue) {
    return ReadString(WideToAnsi(PubUtils::GetConfigPath(false)), key, defaultValue);
}

void WriteConfigString(const std::wstring& key, const std::wstring& value) {
    const std::string k = WideToUtf8(key);
    const std::string v = WideToUtf8(value);
    IniFile::Write(WideToAnsi(PubUtils::GetConfigPath(false)), kSection, k, v);
    // The mirror is written only when the folder it sits in exists, found by cutting its path at
    // the last "/", so that folder is never created here.
    const std::string mirror = WideToAnsi(PubUtils::GetConfigPath(true));
    if (platform::IsDirectory(mirror.substr(0, mirror.find_last_of('/'))))
        IniFile::Write(mirror, kSection, k, v);
}

void WriteConfigInt(const std::wstring& key, int value) {
    WriteConfigString(key, std::to_wstring(value));
}

std::wstring ReadUpdateConfigString(const std::wstring& key, const std::wstring& defaultValue) {
    const std::string home = platform::UserDataHome();
    // Built without GetDataDir, so this read neither resolves nor creates the data folder. An
    // empty home gives "/config.ini".
    const std::string path =
        home.empty() ? std::string("/config.ini") : home + "/" + PubUtils::kAppName + "/config.ini";
    return ReadString(path, key, defaultValue);
}

int ReadSetting(const IntSetting& setting) {
    const auto value = IniFile::Read(WideToAnsi(PubUtils::GetConfigPath(false)), kSection, setting.key);
    if (!value || value->empty())
        return setting.defaultValue;
    const int parsed = ParseConfigInt(*value);
    // A stored value outside the range reads as the default: with Speed stored as 20 and a range
    // of 0 to 15, this gives 5.
    return parsed < setting.min || parsed > setting.max ? setting.defaultValue : parsed;
}

std::string ReadSetting(const TextSetting& setting) {
    const auto value = IniFile::Read(WideToAnsi(PubUtils::GetConfigPath(false)), kSection, setting.key);
    return value ? *value : std::string(setting.defaultValue);
}

bool HasSetting(const TextSetting& setting) {
    return IniFile::Read(WideToAnsi(PubUtils::GetConfigPath(false)), kSection, setting.key).has_value();
}

bool WriteSetting(const IntSetting& setting, int value) {
    // The range check comes before any write, so neither file changes for a rejected value.
    if (value < setting.min || value > setting.max)
        return false;
    WriteConfigInt(AnsiToWide(setting.key), value);
    return true;
}

void WriteSetting(const TextSetting& setting, std::string_view value) {
    WriteConfigString(AnsiToWide(setting.key), AnsiToWide(value));
}

std::string ReadUpdateSetting(const TextSetting& setting) {
    return WideToUtf8(ReadUpdateConfigString(AnsiToWide(setting.key), AnsiToWide(setting.defaultValue)));
}
