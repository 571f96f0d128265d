/*
 * Exercises PubUtils::StartUpdateExe. It copies the AutoUpdate file in the executable folder to
 * AutoUpdateTmp, replacing any earlier copy and keeping mode 0755, then starts that copy once,
 * detached and without arguments. When no copy can be made it starts the original instead. It
 * starts nothing when the updater cannot run, and logs the reason. The test updater writes $0 into
 * a marker file, which tells the test which path was actually started, and RecordingStarter
 * captures the spawn requests without running anything.
 */
#include "maintenance/update_exe.h"

#include "core/logger.h"
#include "core/paths.h"
#include "platform/file_ops.h"
#include "platform/process.h"
#include "support/test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using testenv::Exists;
using testenv::ReadFile;
using testenv::WriteFile;
using ::testing::HasSubstr;

class UpdateHandOffTest : public testenv::TempEnvTest {
protected:
    UpdateHandOffTest() {
        PubUtils::GetDataDir();
        Logger::ReopenGlobalForTesting();
    }

    std::string Source() const { return env.ExeDir() + "/AutoUpdate"; }
    std::string Copy() const { return env.ExeDir() + "/AutoUpdateTmp"; }
    // The marker lives under the root, outside the executable folder, so it is never the copy or
    // the source.
    std::string Marker() const { return env.Root() + "/started"; }

    // An updater that tells which file was started; the rename makes the marker appear whole.
    void InstallUpdater() {
        WriteFile(Source(), "#!/bin/sh\nprintf '%s\\n' \"$0\" > '" + Marker() + ".tmp' && mv '" + Marker() +
                                ".tmp' '" + Marker() + "'\n");
        ::chmod(Source().c_str(), 0755);
    }
    // Waits for the marker file. If the updater never ran, it returns an empty string so the
    // comparison fails instead of reading a missing file.
    std::string StartedProgram() {
        EXPECT_TRUE(testenv::WaitUntil([&] { return Exists(Marker()); }));
        return Exists(Marker()) ? ReadFile(Marker()) : std::string();
    }
};

TEST_F(UpdateHandOffTest, StartsAFreshExecutableCopy) {
    InstallUpdater();
    WriteFile(Copy(), "left by an earlier hand-off");

    PubUtils::StartUpdateExe();

    EXPECT_EQ(StartedProgram(), Copy() + "\n");
    EXPECT_EQ(ReadFile(Copy()), ReadFile(Source()));
    struct stat st {};
    ASSERT_EQ(::stat(Copy().c_str(), &st), 0);
    // Only the permission bits are compared: the copy must be executable with the same 0755 as the
    // source.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    const std::string log = ReadFile(env.DataDir() + "/Parlatto.log");
    EXPECT_THAT(log, HasSubstr("PubUtils::StartUpdateExe"));
    EXPECT_THAT(log, HasSubstr("start update app"));
}

TEST_F(UpdateHandOffTest, StartsTheOriginalWhenNoCopyCanBeMade) {
    InstallUpdater();
    // A folder in the copy's place cannot be replaced by a file.
    ::mkdir(Copy().c_str(), 0700);
    // A file inside keeps the folder non-empty.
    WriteFile(Copy() + "/busy", "");

    PubUtils::StartUpdateExe();

    EXPECT_EQ(StartedProgram(), Source() + "\n");
}

// Records each spawn request and returns a default result without starting any process.
class RecordingStarter final : public platform::ProcessStarter {
public:
    platform::SpawnResult RunAndWait(const platform::SpawnRequest& request) override {
        waited.push_back(request);
        return {};
    }
    platform::SpawnResult StartDetached(const platform::SpawnRequest& request) override {
        detached.push_back(request);
        return {};
    }
    std::vector<platform::SpawnRequest> waited, detached;
};

TEST_F(UpdateHandOffTest, StartsOnceDetachedWithoutArguments) {
    InstallUpdater();
    RecordingStarter starter;

    PubUtils::StartUpdateExe(starter);

    // The hand-off never waits for the updater: nothing goes through RunAndWait, and exactly one
    // request goes through StartDetached.
    EXPECT_TRUE(starter.waited.empty());
    ASSERT_EQ(starter.detached.size(), 1u);
    EXPECT_EQ(starter.detached[0].program, Copy());
    EXPECT_TRUE(starter.detached[0].args.empty());
}

// Each case leaves Source in a state that cannot run. Nothing may be started, no copy may be left,
// and the log must give the system's reason in a line ending in CRLF. The source is removed after
// each case so the next one plants into an empty place.
TEST_F(UpdateHandOffTest, AnUpdaterThatCannotRunIsNotStartedAndSaysWhy) {
    const struct {
        const char* name;
        void (*plant)(const std::string& path);
        const char* reason;
    } cases[] = {
        {"missing", [](const std::string&) {}, "No such file or directory"},
        {"a folder", [](const std::string& path) { ::mkdir(path.c_str(), 0700); }, "Is a directory"},
        {"not executable", [](const std::string& path) { WriteFile(path, "#!/bin/sh\n"); },
         "Permission denied"},  // root too: it needs an execute bit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant(Source());
        RecordingStarter starter;

        PubUtils::StartUpdateExe(starter);

        EXPECT_TRUE(starter.detached.empty());
        EXPECT_FALSE(Exists(Copy()));
        EXPECT_THAT(ReadFile(env.DataDir() + "/Parlatto.log"),
                    HasSubstr("]PubUtils::StartUpdateExe:\t\tthe updater " + Source() +
                              " cannot be started: " + c.reason + "\r\n"));
        platform::RemoveTree(Source());
    }
}

}  // namespace
