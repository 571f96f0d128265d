/*
 * Tests that EnsureUtf8Locale leaves the process with a UTF-8 character type whatever the locale
 * variables say, including when none are set or one names a locale that is not installed. Each
 * case checks this by converting Chinese text both ways with the C multibyte functions.
 * ScopedLocaleEnvironment saves the four variables, lets each case clear them, and on destruction
 * puts them back and calls EnsureUtf8Locale again, so later tests keep a UTF-8 locale.
 */
#include "platform/utf8_locale.h"

#include <gtest/gtest.h>
#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// The locale variables of the process, put back when the test ends.
class ScopedLocaleEnvironment {
public:
    ScopedLocaleEnvironment() {
        for (int i = 0; i < kCount; ++i)
            if (const char* value = std::getenv(kNames[i]))
                saved_[i] = value;
    }
    ~ScopedLocaleEnvironment() {
        for (int i = 0; i < kCount; ++i) {
            if (saved_[i])
                ::setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                ::unsetenv(kNames[i]);
        }
        platform::EnsureUtf8Locale();
    }
    void Clear() {
        for (const char* name : kNames)
            ::unsetenv(name);
    }

    static constexpr int kCount = 4;
    static constexpr const char* kNames[kCount] = {"LANG", "LC_ALL", "LC_CTYPE", "LANGUAGE"};

private:
    std::optional<std::string> saved_[kCount];
};

TEST(Utf8Locale, WideConversionsCarryChineseWhateverTheEnvironmentSays) {
    ScopedLocaleEnvironment saved;
    const struct {
        const char* name;
        const char* value;  // nullptr: nothing set, as under env -i
    } cases[] = {
        {nullptr, nullptr},      {"LANG", "C"},           {"LANG", "POSIX"},
        {"LC_ALL", "C"},         {"LANG", "xx_YY.UTF-8"},  // a locale that is not installed
        {"LC_CTYPE", "C.UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? std::string(c.name) + "=" + c.value : std::string("no locale variables"));
        saved.Clear();
        if (c.name)
            ::setenv(c.name, c.value, 1);
        // Forcing the C locale first makes every case start from a state that is not UTF-8, so a
        // pass shows this call switched it rather than the previous case.
        std::setlocale(LC_ALL, "C");

        EXPECT_TRUE(platform::EnsureUtf8Locale());

        EXPECT_STREQ(::nl_langinfo(CODESET), "UTF-8");
        wchar_t wide[8] = {};
        // mbstowcs counts wide characters without the terminating NUL: two Chinese characters plus
        // four ASCII ones make 6.
        EXPECT_EQ(std::mbstowcs(wide, "文本.mp3", 8), 6u);
        EXPECT_EQ(std::wstring(wide), L"文本.mp3");
        char narrow[16] = {};
        // The two Chinese characters take three UTF-8 bytes each, hence 6 bytes.
        EXPECT_EQ(std::wcstombs(narrow, L"声音", sizeof narrow), 6u);
        EXPECT_STREQ(narrow, "声音");
        // The decimal point must stay '.', so switching the character type leaves number
        // formatting and parsing untouched.
        EXPECT_STREQ(std::localeconv()->decimal_point, ".");
    }
}

}  // namespace
