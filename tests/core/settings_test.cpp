/*
 * Tests the INI text reader and writer and the settings layer built on them. IniFile::Find and
 * IniFile::Set are checked on plain strings. The fixture tests run in a temporary environment,
 * using a user config file in the data folder and a mirror copy under the executable's folder, and
 * check defaults, ranges, parsing and damaged files. The last tests fork processes or start
 * threads that write one file at once, or kill a writer midway, then verify that nothing was lost
 * and the file stayed whole.
 */
#include "core/settings.h"

#include "core/ini_file.h"
#include "core/paths.h"
#include "support/test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <vector>

namespace {

using testenv::ReadFile;
using testenv::WriteFile;
using ::testing::HasSubstr;

// Section and key match regardless of case, and spaces around brackets, keys and values are
// trimmed. One pair of single or double quotes is removed while the spaces inside stay. A line
// without '=' defines no key, and only the first '=' splits, so the URL keeps its own.
TEST(IniFile, FindsKeysAsTheProfileFunctionsDo) {
    const std::string file =
        "; comment\r\n"
        "[Other]\r\n"
        "AudioType=9\r\n"
        " [ parlatto ] \r\n"
        "  audiotype =  3  \r\n"
        "Quoted=\"  spaced value \"\r\n"
        "Single='x'\r\n"
        "Empty=\r\n"
        "NoEquals\r\n"
        "Url=http://h:1/a=b\r\n";
    const struct {
        const char* section;
        const char* key;
        std::optional<std::string> value;
    } cases[] = {
        {"Parlatto", "AudioType", "3"},
        {"PARLATTO", "AUDIOTYPE", "3"},
        {"Other", "audiotype", "9"},
        {"Parlatto", "Quoted", "  spaced value "},
        {"Parlatto", "Single", "x"},
        {"Parlatto", "Empty", ""},
        {"Parlatto", "NoEquals", std::nullopt},
        {"Parlatto", "Url", "http://h:1/a=b"},
        {"Parlatto", "Missing", std::nullopt},
        {"Nowhere", "AudioType", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(IniFile::Find(file, c.section, c.key), c.value);
    }
}

// The added line uses the line end the file already has, and CRLF when the file shows none, as for
// the empty file and the bare header. A blank line before the next header stays after the new key.
TEST(IniFile, SetChangesOneLineAndKeepsEveryOtherByte) {
    const struct {
        std::string before;
        std::string after;
    } cases[] = {
        // replaced in place, the stored spelling of the key kept
        {"#c\r\n[Parlatto]\r\naudiotype = 1\r\nDebug=0\r\n",
         "#c\r\n[Parlatto]\r\naudiotype=3\r\nDebug=0\r\n"},
        // added after the section's last line, before the next section
        {"[Parlatto]\nDebug=0\n\n[Next]\nx=1\n", "[Parlatto]\nDebug=0\nAudioType=3\n\n[Next]\nx=1\n"},
        // a section header without a line end at the end of the file
        {"[Parlatto]", "[Parlatto]\r\nAudioType=3\r\n"},
        // a new section appended; the last line gets its line end
        {"[Other]\nx=1", "[Other]\nx=1\n[Parlatto]\nAudioType=3\n"},
        {"", "[Parlatto]\r\nAudioType=3\r\n"},
        // the byte-order mark stays in front
        {"\xEF\xBB\xBF[Parlatto]\r\nAudioType=1\r\n", "\xEF\xBB\xBF[Parlatto]\r\nAudioType=3\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        EXPECT_EQ(IniFile::Set(c.before, "Parlatto", "AudioType", "3"), c.after);
    }
}

// The output holds just two line ends, the header's and the key's. So the breaks in the value make
// no new lines and the injected AudioType is not found.
TEST(IniFile, ValueWithLineBreaksCannotAddLines) {
    const std::string out =
        IniFile::Set("", "Parlatto", "DownloadURL", "http://x\r\n[Parlatto]\r\nAudioType=4");
    EXPECT_EQ(IniFile::Find(out, "Parlatto", "AudioType"), std::nullopt);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

class SettingsTest : public testenv::TempEnvTest {
protected:
    SettingsTest() { PubUtils::GetDataDir(); }
    std::string UserFile() const { return env.DataDir() + "/config.ini"; }
    // The settings code writes into this folder only when it already exists and never creates it.
    std::string MirrorFile() const { return env.ExeDir() + "/Parlatto/config.ini"; }
};

TEST_F(SettingsTest, MissingFileReadsDefaults) {
    EXPECT_EQ(ReadConfigInt(L"AudioType", 1), 1);
    EXPECT_EQ(ReadConfigInt(L"Debug", 0), 0);
    EXPECT_EQ(ReadConfigString(L"UploadLogTime", L"0"), L"0");
    EXPECT_EQ(ReadUpdateConfigString(L"AppName", L"Parlatto"), L"Parlatto");
    EXPECT_FALSE(testenv::Exists(UserFile())) << "reading never creates the file";
}

// Leading spaces and a sign are accepted, and parsing stops at the first non-digit. Text with no
// digits gives 0 rather than the default, an empty value gives the caller's default, and overflow
// clamps to the int limits.
TEST_F(SettingsTest, IntegerValuesParse) {
    const struct {
        const char* stored;
        int value;
    } cases[] = {{"3", 3},
                 {" -7", -7},
                 {"+12", 12},
                 {"12abc", 12},
                 {"abc", 0},
                 {"", 5},
                 {"99999999999", 2147483647},
                 {"-99999999999", -2147483647 - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        WriteFile(UserFile(), std::string("[Parlatto]\nAudioType=") + c.stored + "\n");
        EXPECT_EQ(ReadConfigInt(L"AudioType", 5), c.value);
    }
}

// The prefix is 37 characters plus 83 more, 120 in all. Both read paths must return it at full
// length, and an 80-character default must come back whole.
TEST_F(SettingsTest, StringsAreReadWhole) {
    const std::string url = "http://update.parlatto.example:19999/" + std::string(83, 'u');
    ASSERT_EQ(url.size(), 120u);
    WriteSetting(Setting::UpdateUrl, url);
    EXPECT_EQ(ReadSetting(Setting::UpdateUrl), url);
    EXPECT_EQ(ReadUpdateSetting(Setting::UpdateUrl), url);
    EXPECT_EQ(ReadConfigString(L"Missing", std::wstring(80, L'd')), std::wstring(80, L'd'));
}

// Speed accepts 0 to 15. A write outside that returns false and leaves the earlier value, which is
// why each row first stores 7.
TEST_F(SettingsTest, TypedSettingsKeepToTheirRange) {
    EXPECT_EQ(ReadSetting(Setting::Speed), 5) << "absent: the default";
    EXPECT_EQ(ReadSetting(Setting::Engine), "");
    EXPECT_EQ(ReadSetting(Setting::TokenUrl), "https://aip.baidubce.com/oauth/2.0/token");
    const struct {
        int value;
        bool stored;
    } cases[] = {{0, true}, {15, true}, {9, true}, {-1, false}, {16, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        WriteSetting(Setting::Speed, 7);
        EXPECT_EQ(WriteSetting(Setting::Speed, c.value), c.stored);
        EXPECT_EQ(ReadSetting(Setting::Speed), c.stored ? c.value : 7);
    }
    // Edited by hand out of range: read as the default.
    WriteConfigString(L"Volume", L"40");
    EXPECT_EQ(ReadSetting(Setting::Volume), 5);
    WriteSetting(Setting::Engine, "local");
    EXPECT_THAT(ReadFile(UserFile()), HasSubstr("Engine=local\r\n"));
}

// Every write reaches the user file, and the mirror gets values only after its folder exists.
TEST_F(SettingsTest, WriteGoesToBothFilesOnlyWhenTheMirrorFolderExists) {
    WriteConfigInt(L"AudioType", 3);
    EXPECT_EQ(ReadConfigInt(L"AudioType", 1), 3);
    EXPECT_THAT(ReadFile(UserFile()), HasSubstr("[Parlatto]\r\nAudioType=3\r\n"));
    EXPECT_FALSE(testenv::Exists(env.ExeDir() + "/Parlatto")) << "the mirror folder is never created";

    ASSERT_EQ(::mkdir((env.ExeDir() + "/Parlatto").c_str(), 0755), 0);
    WriteConfigString(L"DownloadURL", L"http://parlatto.example/");
    WriteConfigInt(L"AudioType", 4);
    EXPECT_EQ(IniFile::Read(MirrorFile(), "Parlatto", "AudioType"), "4");
    EXPECT_EQ(IniFile::Read(MirrorFile(), "Parlatto", "DownloadURL"), "http://parlatto.example/");
    EXPECT_EQ(ReadConfigInt(L"AudioType", 1), 4);
}

TEST_F(SettingsTest, WideTextRoundTrips) {
    WriteConfigString(L"AppName", L"文本 Ünïcode");
    EXPECT_EQ(ReadConfigString(L"appname", L""), L"文本 Ünïcode");
}

// The fixed seed makes the junk identical on every run. In each case the old bytes must remain as
// the file's prefix after the write, and the new key must read back. Only the unterminated header
// still yields AudioType 3.
TEST_F(SettingsTest, HostileFilesReadAsDefaultsAndSurviveAWrite) {
    std::string junk(4096, '\0');
    std::mt19937 random(7);
    for (char& c : junk)
        c = static_cast<char>(random());
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"no section header", "AudioType=3\nDebug=1\n"},
        {"binary junk", junk},
        {"10 MB line", std::string(10u << 20, 'A') + "\n"},
        {"unterminated header", "[Parlatto\nAudioType=3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(UserFile(), c.content);
        EXPECT_EQ(ReadConfigInt(L"AudioType", 1), c.name == std::string("unterminated header") ? 3 : 1);
        WriteConfigInt(L"Debug", 2);
        const std::string after = ReadFile(UserFile());
        EXPECT_EQ(after.compare(0, c.content.size(), c.content), 0) << "the old bytes are kept";
        EXPECT_EQ(ReadConfigInt(L"Debug", 0), 2);
    }
}

// A file one byte over kMaxFileSize is not read, so reads give defaults. The write also leaves it
// alone, as its unchanged size shows.
TEST_F(SettingsTest, FileTooLargeToReadIsNeverRewritten) {
    const std::string big(IniFile::kMaxFileSize + 1, 'x');
    WriteFile(UserFile(), big);
    WriteConfigInt(L"AudioType", 2);
    EXPECT_EQ(ReadConfigInt(L"AudioType", 1), 1);
    struct stat st {};
    ASSERT_EQ(::stat(UserFile().c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), big.size());
}

// A process killed in the middle of writes leaves the old or the new file, never a broken one.
TEST_F(SettingsTest, WriteKilledMidwayLeavesAWholeFile) {
    const std::string a(200000, 'a');
    const std::string b(300000, 'b');
    WriteConfigString(L"Payload", std::wstring(a.begin(), a.end()));
    // Each round the child alternates the 300000-byte and 200000-byte values, starting with b, so
    // the file size keeps changing. Waiting for a size change proves writing has begun, and the
    // delay grows by 700 microseconds per round so each kill lands at a different point.
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child loops forever and ends only when killed.
        if (child == 0) {
            for (int i = 0;; ++i) {
                const std::string& value = (i % 2) ? a : b;
                IniFile::Write(UserFile(), "Parlatto", "Payload", value);
            }
        }
        // Let the child get into its writes, then kill it wherever it is.
        const auto before = ReadFile(UserFile()).size();
        testenv::WaitUntil([&] { return ReadFile(UserFile()).size() != before; }, std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::microseconds(700 * round));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const auto value = IniFile::Read(UserFile(), "Parlatto", "Payload");
        ASSERT_TRUE(value.has_value()) << "round " << round;
        EXPECT_TRUE(*value == a || *value == b) << "round " << round << ": " << value->size() << " bytes";
    }
}

// The window and the converter write one file; each read-modify-write must see the other's.
TEST_F(SettingsTest, TwoProcessesWritingOneFileLoseNothing) {
    constexpr int kKeys = 300;
    std::vector<pid_t> children;
    for (const char* name : {"Window", "Converter"}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each child writes its own 300 keys. Calling Write before && keeps every write
            // happening after a failure, and _exit ends the forked copy without running the test
            // framework's exit handlers.
            bool ok = true;
            for (int i = 0; i < kKeys; ++i)
                ok =
                    IniFile::Write(UserFile(), "Parlatto", name + std::to_string(i), std::to_string(i)) && ok;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string content = ReadFile(UserFile());
    // Each of the 600 keys must hold its own index, and any missing or wrong value counts as lost.
    int lost = 0;
    for (const char* name : {"Window", "Converter"}) {
        for (int i = 0; i < kKeys; ++i)
            lost += IniFile::Find(content, "Parlatto", name + std::to_string(i)) != std::to_string(i);
    }
    EXPECT_EQ(lost, 0);
}

// Six threads in one process each own a key and write 0 to 19, so every key must end at 19. An
// update lost to another thread's rewrite would leave an older value or none.
TEST(SettingsConcurrency, WritersOfDifferentKeysLoseNothing) {
    testenv::ScopedEnvironment env;
    constexpr int kThreads = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 20; ++i)
                WriteConfigInt(L"Key" + std::to_wstring(t), i);
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(ReadConfigInt(L"Key" + std::to_wstring(t), -1), 19);
}

}  // namespace
