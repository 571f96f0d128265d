#include "speech/piece_cache.h"

#include "support/test_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>

namespace {

using testenv::ReadFile;
using testenv::WriteFile;

const std::string kMp3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10) + std::string(990, 'a');

TEST(PieceCache, EverythingThatShapesTheSoundNamesAnotherEntry) {
    const SpeechSettings usual{1, 5, 5, 5};
    const std::string base = PieceCache::KeyOf("cloud tts.example.com", usual, "你好。");
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(PieceCache::KeyOf("cloud tts.example.com", usual, "你好。"), base) << "stable";
    const struct {
        const char* name;
        std::string identity;
        SpeechSettings settings;
        std::string text;
    } changes[] = {
        {"engine", "local", usual, "你好。"},
        {"host", "cloud other.example.com", usual, "你好。"},
        {"voice", "cloud tts.example.com", {2, 5, 5, 5}, "你好。"},
        {"speed", "cloud tts.example.com", {1, 6, 5, 5}, "你好。"},
        {"pitch", "cloud tts.example.com", {1, 5, 6, 5}, "你好。"},
        {"volume", "cloud tts.example.com", {1, 5, 5, 6}, "你好。"},
        {"text", "cloud tts.example.com", usual, "你好！"},
        // Fields must not run into each other: speed 1 and pitch 55 is not speed 15 and pitch 5.
        {"field borders", "cloud tts.example.com", {1, 15, 5, 5}, "你好。"},
    };
    std::set<std::string> keys{base, PieceCache::KeyOf("cloud tts.example.com", {1, 1, 55, 5}, "你好。")};
    for (const auto& c : changes)
        EXPECT_TRUE(keys.insert(PieceCache::KeyOf(c.identity, c.settings, c.text)).second) << c.name;
}

TEST(PieceCache, CloudIdentityIsTheSynthesisHost) {
    const struct {
        std::string url;
        std::string identity;
    } cases[] = {
        {"https://tsn.example.com/text2audio", "cloud tsn.example.com"},
        {"http://127.0.0.1:8080/text2audio?x=1", "cloud 127.0.0.1:8080"},
        {"https://user:secret@TSN.Example.com/a", "cloud tsn.example.com"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CloudEngine("https://token", c.url, {}).SoundIdentity(), c.identity) << c.url;
    EXPECT_EQ(OfflineEngine().SoundIdentity(), "local");
}

class PieceCacheFiles : public ::testing::Test {
protected:
    std::string Piece(const std::string& name, const std::string& content = kMp3) {
        const std::string path = env.Root() + "/" + name;
        WriteFile(path, content);
        return path;
    }
    std::string Entry(const std::string& key) { return env.PieceCacheDir() + "/" + key + ".mp3"; }
    void SetUsed(const std::string& path, std::time_t when) {
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    testenv::ScopedEnvironment env;
};

TEST_F(PieceCacheFiles, StoredPieceIsFetchedWholeAndDamagedEntriesAreMisses) {
    PieceCache cache(env.PieceCacheDir(), 1 << 20);
    const std::string key = PieceCache::KeyOf("local", {}, "a");
    EXPECT_FALSE(cache.Fetch(key, env.Root() + "/out.mp3")) << "empty cache";
    ASSERT_TRUE(cache.Store(key, Piece("1.mp3")));
    ASSERT_TRUE(cache.Fetch(key, env.Root() + "/out.mp3"));
    EXPECT_EQ(ReadFile(env.Root() + "/out.mp3"), kMp3);
    EXPECT_EQ(cache.SizeBytes(), kMp3.size());

    for (const std::string& damage : {std::string(), std::string("<html>502</html>")}) {
        ::unlink(Entry(key).c_str());
        WriteFile(Entry(key), damage);
        EXPECT_FALSE(cache.Fetch(key, env.Root() + "/again.mp3")) << damage;
        EXPECT_FALSE(testenv::Exists(Entry(key))) << "removed: " << damage;
        EXPECT_FALSE(testenv::Exists(env.Root() + "/again.mp3"));
    }
}

TEST_F(PieceCacheFiles, TrimRemovesTheLeastRecentlyUsedUntilTheLimitHolds) {
    PieceCache cache(env.PieceCacheDir(), 2 * kMp3.size());
    const std::time_t now = std::time(nullptr);
    const std::string keys[] = {PieceCache::KeyOf("local", {}, "old"), PieceCache::KeyOf("local", {}, "used"),
                                PieceCache::KeyOf("local", {}, "new")};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(cache.Store(keys[i], Piece(std::to_string(i) + ".mp3")));
    SetUsed(Entry(keys[0]), now - 300);
    SetUsed(Entry(keys[1]), now - 200);
    SetUsed(Entry(keys[2]), now - 100);
    // A hit makes the second the most recently used.
    ASSERT_TRUE(cache.Fetch(keys[1], env.Root() + "/hit.mp3"));
    // A writer that died an hour ago left this; one writing now is left alone.
    WriteFile(Entry(keys[0]) + ".tmp-1-1", "x");
    SetUsed(Entry(keys[0]) + ".tmp-1-1", now - 7200);
    WriteFile(Entry(keys[0]) + ".tmp-2-1", "x");

    cache.Trim();
    EXPECT_FALSE(testenv::Exists(Entry(keys[0])));
    EXPECT_TRUE(testenv::Exists(Entry(keys[1])));
    EXPECT_TRUE(testenv::Exists(Entry(keys[2])));
    EXPECT_FALSE(testenv::Exists(Entry(keys[0]) + ".tmp-1-1"));
    EXPECT_TRUE(testenv::Exists(Entry(keys[0]) + ".tmp-2-1"));
    EXPECT_EQ(cache.SizeBytes(), 2 * kMp3.size());

    EXPECT_TRUE(cache.Clear());
    EXPECT_EQ(cache.SizeBytes(), 0u);
    EXPECT_TRUE(testenv::Exists(env.Root() + "/1.mp3")) << "the pieces stay where they are";
}

TEST_F(PieceCacheFiles, LimitOfZeroKeepsNothing) {
    PieceCache cache(env.PieceCacheDir(), 0);
    const std::string key = PieceCache::KeyOf("local", {}, "a");
    EXPECT_FALSE(cache.Store(key, Piece("1.mp3")));
    EXPECT_FALSE(cache.Fetch(key, env.Root() + "/out.mp3"));
    EXPECT_EQ(cache.SizeBytes(), 0u);
}

}  // namespace
