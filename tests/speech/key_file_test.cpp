#include "speech/key_file.h"

#include "core/logger.h"
#include "support/test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using testenv::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;

class KeyFileTest : public testenv::TempEnvTest {
protected:
    KeyFileTest() { Logger::ReopenGlobalForTesting(); }
    std::string Path() const { return env.Root() + "/keys"; }
    void Write(const std::string& content, mode_t mode) {
        testenv::WriteFile(Path(), content);
        ::chmod(Path().c_str(), mode);
    }
    std::string LogText() const { return ReadFile(env.DataDir() + "/Parlatto.log"); }
};

TEST_F(KeyFileTest, ReadsPairsAndSkipsCommentsAndBlankLines) {
    Write("# mine\n\n  apiA   secretA  \r\napiB\tsecretB\n#apiC secretC\n", 0600);
    EXPECT_EQ(PubUtils::ReadKeyFile(Path()),
              (std::vector<KeyPair>{{"apiA", "secretA"}, {"apiB", "secretB"}}));
}

TEST_F(KeyFileTest, MalformedLinesAreNamedByNumberNeverByContent) {
    Write("apiA secretA\nonly-one-word\napiB secretB extra\napiC secretC", 0600);
    EXPECT_EQ(PubUtils::ReadKeyFile(Path()),
              (std::vector<KeyPair>{{"apiA", "secretA"}, {"apiC", "secretC"}}));
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr("key file line 2 skipped"));
    EXPECT_THAT(log, HasSubstr("key file line 3 skipped"));
    EXPECT_THAT(log, Not(HasSubstr("only-one-word")));
    EXPECT_THAT(log, Not(HasSubstr("secret")));
}

TEST_F(KeyFileTest, FileOpenToOthersIsRefused) {
    for (mode_t mode : {0640, 0604, 0644, 0666}) {
        SCOPED_TRACE(mode);
        Write("apiA secretA\n", mode);
        EXPECT_TRUE(PubUtils::ReadKeyFile(Path()).empty());
    }
    EXPECT_THAT(LogText(), HasSubstr(" warning>>> "));
    EXPECT_THAT(LogText(), HasSubstr("mode 0600"));
    EXPECT_THAT(LogText(), Not(HasSubstr("secretA")));
}

TEST_F(KeyFileTest, MissingFileGivesNoPairsAndNoWarning) {
    EXPECT_TRUE(PubUtils::ReadKeyFile(Path()).empty());
    EXPECT_THAT(LogText(), Not(HasSubstr("warning")));
}

TEST_F(KeyFileTest, FirstPairIsWrittenAndEverythingElseKept) {
    const struct {
        const char* name;
        const char* before;  // nullptr: no file
        const char* after;
    } cases[] = {
        {"no file", nullptr, "new-api new-secret\n"},
        {"comments only", "# my keys\n", "# my keys\nnew-api new-secret\n"},
        {"first pair replaced", "# mine\nold-api old-secret\r\nsecond-api second-secret\n# end",
         "# mine\nnew-api new-secret\r\nsecond-api second-secret\n# end"},
        {"no final line end", "# mine", "# mine\nnew-api new-secret\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(Path().c_str());
        if (c.before)
            Write(c.before, 0600);
        const PubUtils::KeyFileWrite written = PubUtils::WriteFirstKeyPair(Path(), {"new-api", "new-secret"});
        ASSERT_TRUE(written.ok) << written.error;
        EXPECT_EQ(ReadFile(Path()), c.after);
        struct stat st {};
        ASSERT_EQ(::stat(Path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(PubUtils::ReadKeyFile(Path()).front(), (KeyPair{"new-api", "new-secret"}));
    }
}

TEST_F(KeyFileTest, UnusableKeysAndUnwritableFilesAreRefusedWithAReason) {
    Write("old-api old-secret\n", 0600);
    for (const KeyPair& pair : {KeyPair{"", "s"}, KeyPair{"a b", "s"}, KeyPair{"a", "s\tt"}}) {
        const PubUtils::KeyFileWrite written = PubUtils::WriteFirstKeyPair(Path(), pair);
        EXPECT_FALSE(written.ok);
        EXPECT_THAT(written.error, HasSubstr("空格"));
    }
    EXPECT_EQ(ReadFile(Path()), "old-api old-secret\n");
    const PubUtils::KeyFileWrite gone = PubUtils::WriteFirstKeyPair(env.Root() + "/missing/keys", {"a", "s"});
    EXPECT_FALSE(gone.ok);
    EXPECT_THAT(gone.error, HasSubstr("No such file or directory"));
}

}  // namespace
