/*
 * Runs the real parlatto-convert program as a child process, in a temporary environment whose
 * config.ini points at a local fake speech server. Each test checks the exit code, the stdout and
 * stderr lines, and the produced files. The produced files are MP3s and, where asked for, SRT and
 * LRC subtitles and chapter folders. The tests also check the private work folders, the piece
 * cache and the log. Exit codes used here: 0 when all went well, 1 when a text failed, 2 for usage
 * or load errors, and 130 when interrupted. One test covers ParseConvertArgs directly. The last
 * test holds TLS connections on a listener that never answers and checks that closing the program
 * ends its transfers in an orderly way.
 */
#include "convert/converter.h"

#include "books/zip_fixture.h"

#include "core/helpers.h"
#include "core/paths.h"
#include "support/media_info.h"
#include "support/speech_server.h"
#include "support/test_env.h"
#include "synth/audio_probe.h"

#include <json/json.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

// posix_spawn is given environ, so the child sees the test's current environment, including PATH
// and LSAN_OPTIONS as changed by setenv.
extern char** environ;

namespace {

using testenv::ReadFile;
using testenv::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// exitCode stays -1 when the program could not be started. A child killed by a signal gets 128
// plus the signal number.
struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Pads the words with leading spaces to exactly 1000 bytes, counting the newline. For example,
// "One." gives 995 spaces, the four bytes and "\n". The tests rely on each Piece becoming one
// piece of the conversion, so two Pieces give "2/2 pieces". The words must be shorter than 999
// bytes, or the size_t subtraction wraps.
std::string Piece(const std::string& words) {
    return std::string(1000 - words.size() - 1, ' ') + words + "\n";
}

class ConverterTest : public testenv::TempEnvTest {
protected:
    // The written config selects the cloud engine with AudioType=2 and points both service URLs at
    // this test's server. The output folder is created before any run.
    ConverterTest() {
        PubUtils::GetDataDir();
        WriteFile(env.DataDir() + "/config.ini",
                  "[Parlatto]\nAudioType=2\nEngine=cloud\nTokenUrl=" + server.TokenUrl() +
                      "\nSynthesisUrl=" + server.SynthesisUrl() + "\n");
        ::mkdir(Out().c_str(), 0755);
    }

    std::string Out() const { return env.Root() + "/out"; }
    // Writes the file under the test root and returns its full path. A name with a folder part
    // needs that folder to exist already.
    std::string Text(const std::string& name, const std::string& content) {
        WriteFile(env.Root() + "/" + name, content);
        return env.Root() + "/" + name;
    }

    // Starts the real program with the test's environment and does not wait; stdout and stderr go
    // to the files named. -1 when it cannot start.
    pid_t Start(std::vector<std::string> args, const std::string& outFile = {},
                const std::string& errFile = {}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only non-empty names are redirected. Otherwise the child shares the test's own stdout or
        // stderr.
        const std::pair<int, const std::string*> redirects[] = {{1, &outFile}, {2, &errFile}};
        for (const auto& [fd, file] : redirects)
            if (!file->empty())
                posix_spawn_file_actions_addopen(&actions, fd, file->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                                 0600);
        // The program's own path becomes argv[0]. posix_spawn does no PATH search, so it is used
        // exactly as given.
        args.insert(args.begin(), PARLATTO_CONVERT);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Runs the real program with the test's environment; stdout and stderr go to files.
    Outcome Run(std::vector<std::string> args) {
        const std::string outFile = env.Root() + "/stdout", errFile = env.Root() + "/stderr";
        Outcome outcome;
        // The exit code is read only for a child that started; otherwise exitCode stays -1.
        if (const pid_t pid = Start(std::move(args), outFile, errFile); pid > 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            // For example, a child killed by SIGKILL (9) gives 137, and a normal exit gives its
            // own status.
            outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // The output files are read even when the start failed, in which case they may be missing
        // or left over from an earlier run.
        outcome.out = ReadFile(outFile);
        outcome.err = ReadFile(errFile);
        return outcome;
    }
    // Lists the entries in the temporary base whose names start with "parlatto-convert-", which
    // are the private work folders of runs.
    std::vector<std::string> WorkFolders() {
        std::vector<std::string> found;
        if (DIR* dir = ::opendir(env.TempBase().c_str())) {
            while (dirent* entry = ::readdir(dir))
                if (std::string(entry->d_name).rfind("parlatto-convert-", 0) == 0)
                    found.push_back(entry->d_name);
            ::closedir(dir);
        }
        return found;
    }

    // A fake speech service for each test. Its request counts back the cache and engine checks.
    testenv::SpeechServer server;
};

TEST_F(ConverterTest, ConvertsEveryTextIntoTheOutputFolder) {
    const std::string story = Text("story.txt", Piece("One.") + Piece("Two."));
    const std::string poem = Text("诗.txt", "床前明月光，疑是地上霜。");
    // The two texts are converted in one run, and the Chinese file name carries over to its
    // result.
    const Outcome run = Run({"--tick-ms", "20", "--voice", "3", "--out", Out(), story, poem});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_GT(testenv::MediaDurationMs(Out() + "/story.mp3"), 300);
    EXPECT_GT(testenv::MediaDurationMs(Out() + "/诗.mp3"), 300);
    EXPECT_THAT(run.out, HasSubstr("story.txt: 2/2 pieces (100%)"));
    EXPECT_THAT(run.out, HasSubstr(" -> " + Out() + "/story.mp3"));
    EXPECT_TRUE(run.err.empty()) << run.err;
    // Without --keep-work the run must leave no private work folder in the temporary base.
    EXPECT_TRUE(WorkFolders().empty()) << "the private work folder is removed";
    EXPECT_FALSE(testenv::Exists(env.DataDir() + "/Temp")) << "the window's work folder is not used";
    EXPECT_THAT(ReadFile(env.DataDir() + "/config.ini"), HasSubstr("AudioType=2")) << "--voice is not stored";
    EXPECT_THAT(ReadFile(env.DataDir() + "/Parlatto.log"), HasSubstr("text2audio text: "));
}

// Five inputs fail to load for different reasons. Each must get exactly one stderr line naming its
// path and reason, and the run still converts good.txt. The exit code is 2.
TEST_F(ConverterTest, TextsThatCannotBeLoadedAreNamedWhileTheOthersAreConverted) {
    ::mkdir((env.Root() + "/folder.txt").c_str(), 0700);
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {env.Root() + "/missing.txt", "file not found"},
        {env.Root() + "/folder.txt", "not a text file"},
        {Text("big.txt", std::string(11u << 20, 'a')), "larger than 10 MiB"},
        {Text("empty.txt", ""), "is empty (文件是空的)"},
        {Text("unbroken.txt", std::string(1200, 'x')), "without a line break"},
    };
    std::vector<std::string> args{"--tick-ms", "20", "--out", Out()};
    for (const auto& c : cases)
        args.push_back(c.path);
    args.push_back(Text("good.txt", "Still converted."));
    const Outcome run = Run(args);
    EXPECT_EQ(run.exitCode, 2);
    for (const auto& c : cases)
        EXPECT_THAT(run.err, HasSubstr(c.path + ": ")) << c.path;
    for (const auto& c : cases)
        EXPECT_THAT(run.err, HasSubstr(c.reason));
    // Five newlines means one line per failed input and nothing else on stderr.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 5) << run.err;
    EXPECT_GT(testenv::MediaDurationMs(Out() + "/good.mp3"), 100);
}

TEST_F(ConverterTest, FailedTextNamesItsPiecesAndDeliversOnlyAPartialResult) {
    // The test expects this server to answer 503 for the "Hopeless." piece.
    testenv::SpeechServer failing({"--fail-text", "Hopeless:10"});
    WriteFile(env.DataDir() + "/config.ini", "[Parlatto]\nEngine=cloud\nTokenUrl=" + failing.TokenUrl() +
                                                 "\nSynthesisUrl=" + failing.SynthesisUrl() + "\n");
    const std::string text = Text("gap.txt", Piece("First.") + Piece("Hopeless.") + Piece("Third."));
    const Outcome run = Run({"--tick-ms", "5", "--out", Out(), text});
    EXPECT_EQ(run.exitCode, 1);
    // "(2)" names the failed piece's number, matching the "piece 2" line that follows.
    EXPECT_THAT(run.err, HasSubstr("gap.txt: 1 of 3 pieces failed (2)"));
    EXPECT_THAT(run.err, HasSubstr("piece 2: 语音服务错误 503：synthesis back end error"));
    EXPECT_THAT(run.err, Not(HasSubstr("ffmpeg")));
    // A text with a failed piece gets only the ".partial" name, made from the pieces that
    // succeeded.
    EXPECT_FALSE(testenv::Exists(Out() + "/gap.mp3")) << "a partial result never takes the final name";
    EXPECT_GT(testenv::MediaDurationMs(Out() + "/gap.partial.mp3"), 300);
}

// Two texts share the stem "story" and a story.mp3 already exists. The results must take " (2)"
// and " (3)" and leave the earlier file untouched.
TEST_F(ConverterTest, ResultsNeverOverwriteEachOther) {
    ::mkdir((env.Root() + "/a").c_str(), 0700);
    ::mkdir((env.Root() + "/b").c_str(), 0700);
    const std::string first = Text("a/story.txt", "First story.");
    const std::string second = Text("b/story.txt", "Second story, a little longer than the first one.");
    const std::string notes = Text("notes.md", "Notes.");
    WriteFile(Out() + "/story.mp3", "an earlier result");
    const Outcome run = Run({"--tick-ms", "20", "--out", Out(), first, second, notes});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(Out() + "/story.mp3"), "an earlier result");
    EXPECT_GT(testenv::MediaDurationMs(Out() + "/story (2).mp3"), 300);
    EXPECT_GT(testenv::MediaDurationMs(Out() + "/story (3).mp3"), 300);
    EXPECT_NE(ReadFile(Out() + "/story (2).mp3"), ReadFile(Out() + "/story (3).mp3"));
    EXPECT_GT(testenv::MediaDurationMs(Out() + "/notes.mp3"), 300);
}

TEST_F(ConverterTest, InterruptedJoinFailsTheTextAndKeepsThePieces) {
    // A joiner that dies half-way, as ffmpeg does when it is killed or the disk fills.
    const std::string bin = env.Root() + "/bin";
    ::mkdir(bin.c_str(), 0700);
    // The fake ffmpeg loops until "last" holds its final argument, the output path. It then writes
    // a few bytes there and kills itself with SIGKILL.
    WriteFile(bin + "/ffmpeg",
              "#!/bin/sh\nfor last; do :; done\nprintf 'ID3 half' > \"$last\"\nkill -9 $$\n");
    ::chmod((bin + "/ffmpeg").c_str(), 0755);
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);
    const Outcome run = Run(
        {"--keep-work", "--tick-ms", "5", "--out", Out(), Text("cut.txt", Piece("One.") + Piece("Two."))});
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.out, HasSubstr("cut.txt: joining 2 pieces"));
    EXPECT_THAT(run.err, HasSubstr("cut.txt: the pieces could not be joined: "));
    EXPECT_FALSE(testenv::Exists(Out() + "/cut.mp3"));
    const auto folders = WorkFolders();
    ASSERT_EQ(folders.size(), 1u);
    // The job folder is named by the MD5 hex of the text's path. Text is called again only to get
    // that path; it also empties the file, but only after the run.
    const std::string job = env.TempBase() + "/" + folders[0] + "/" + PubUtils::Md5Hex(Text("cut.txt", ""));
    EXPECT_TRUE(testenv::Exists(job + "/1.mp3"));
    EXPECT_TRUE(testenv::Exists(job + "/2.mp3"));
    // The half-written join output must not remain in the job folder, while the synthesized pieces
    // do.
    EXPECT_FALSE(testenv::Exists(job + "/audio.mp3"));
}

TEST_F(ConverterTest, ProgressReachesAFileAsItIsWritten) {
    // A long tick: after the first piece nothing happens for a minute, and its line must be there.
    const std::string outFile = env.Root() + "/stdout";
    // With a tick of 60000 ms, nothing further happens for a minute after the first piece. The
    // test waits on the file itself, so the progress line must be written before that pause, not
    // held in a buffer.
    const pid_t pid = Start({"--tick-ms", "60000", "--out", Out(),
                             Text("slow.txt", Piece("One.") + Piece("Two.") + Piece("Three."))},
                            outFile);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(testenv::WaitUntil(
        [&] { return ReadFile(outFile).find("slow.txt: 1/3 pieces") != std::string::npos; },
        std::chrono::seconds(60)));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // SIGTERM ends the program as interrupted, with exit code 130; it does not die by the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130);
}

TEST_F(ConverterTest, KilledConversionResumesFromThePieceCache) {
    std::string text;
    for (int i = 1; i <= 60; ++i)
        text += Piece("R" + std::to_string(i) + ".");
    const std::string path = Text("resume.txt", text);
    // Sixty pieces at a 1 ms tick, so the cache fills while the test polls it.
    const pid_t pid = Start({"--tick-ms", "1", "--out", Out(), path});
    ASSERT_GT(pid, 0);
    const auto cached = [&] {
        long count = 0;
        if (DIR* dir = ::opendir(env.PieceCacheDir().c_str())) {
            while (dirent* entry = ::readdir(dir))
                count += std::string(entry->d_name).ends_with(".mp3") ? 1 : 0;
            ::closedir(dir);
        }
        return count;
    };
    // The child is killed once at least half the pieces are cached. It is reaped before the
    // asserts, so a failed assert never leaves it running.
    const bool half = testenv::WaitUntil([&] { return cached() >= 30; }, std::chrono::seconds(60));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(half);
    ASSERT_TRUE(WIFSIGNALED(status)) << "it finished before it could be killed";
    const long inCache = cached();
    // Fewer than 60 cached pieces shows the kill interrupted the run rather than arriving after
    // it.
    ASSERT_LT(inCache, 60);

    const long before = server.Stats().synthesisRequests;
    const Outcome run = Run({"--tick-ms", "1", "--out", Out(), path});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("resume.txt: " + std::to_string(inCache) + "/60 pieces from the cache"));
    // The rerun must take every cached piece from the cache and ask the server only for the rest.
    // For example, 34 cached pieces means 26 new synthesis requests.
    EXPECT_EQ(server.Stats().synthesisRequests - before, 60 - inCache);
    EXPECT_GT(testenv::MediaDurationMs(Out() + "/resume.mp3"), 60 * 300);
}

TEST_F(ConverterTest, ChaptersAndSubtitlesGoBesideTheResultAndNeverOverAnything) {
    const std::string path = Text("book.txt", "第一章 起\n" + Piece("One.") + "第二章 承\n" + Piece("Two."));
    // The second round finds the first round's files and must put all its outputs under " (2)":
    // the MP3, both subtitle files and the chapter folder.
    for (const char* round : {"", " (2)"}) {
        const Outcome run = Run({"--tick-ms", "1", "--chapters", "--subtitles", "--out", Out(), path});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string stem = Out() + "/book" + round;
        EXPECT_THAT(run.out, HasSubstr("book.txt -> " + stem + ".mp3\n"));
        EXPECT_THAT(run.out, HasSubstr("book.txt -> " + stem + ".srt\n"));
        EXPECT_THAT(run.out, HasSubstr("book.txt -> " + stem + ".lrc\n"));
        EXPECT_THAT(run.out, HasSubstr("book.txt -> " + stem + "/ (2 chapters)\n"));
        // Lines starting with "第…章" become chapters. Their titles appear as subtitle lines and
        // name the numbered chapter files.
        EXPECT_THAT(ReadFile(stem + ".srt"), HasSubstr("\n第二章 承\n"));
        EXPECT_THAT(ReadFile(stem + ".lrc"), HasSubstr("]第一章 起\n"));
        EXPECT_TRUE(testenv::Exists(stem + "/001 第一章 起.mp3"));
        EXPECT_TRUE(testenv::Exists(stem + "/002 第二章 承.mp3"));
    }
    // Without the flags the stored settings decide: none of the extras.
    const Outcome plain = Run({"--tick-ms", "1", "--out", Out(), path});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    // The plain run's result takes " (3)", and no subtitle or chapter folder may come with it.
    EXPECT_FALSE(testenv::Exists(Out() + "/book (3).srt"));
    EXPECT_FALSE(testenv::Exists(Out() + "/book (3)"));
}

// A 1×1 PNG, the smallest cover there is.
constexpr unsigned char kCoverPngBytes[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
    0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9, 0xfe, 0x92,
    0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
// The length is given explicitly because the bytes contain zeros, where a C-string constructor
// would stop.
const std::string kCoverPng(reinterpret_cast<const char*>(kCoverPngBytes), sizeof kCoverPngBytes);

// Builds an EPUB 3 book. Its OPF names a title, creator and language, a cover image and a
// two-document spine. The nav lists three chapters, the second of which starts at the "#two"
// fragment inside a.xhtml. Each chapter's body is one Piece, so each chapter becomes one piece.
std::string ThreeChapterEpub() {
    const std::string chapter = "<p>" + Piece("话说天下大势。") + "</p>";
    const auto document = [](const std::string& body) {
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
               "<title>x</title></head><body>" +
               body + "</body></html>";
    };
    return booktest::MakeEpub({
        {"META-INF/container.xml",
         "<?xml version=\"1.0\"?><container version=\"1.0\" "
         "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
         "full-path=\"OEBPS/book.opf\" "
         "media-type=\"application/oebps-package+xml\"/></rootfiles></container>"},
        {"OEBPS/book.opf",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?><package xmlns=\"http://www.idpf.org/2007/opf\" "
         "version=\"3.0\"><metadata "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>三国演义</dc:title>"
         "<dc:creator>罗贯中</dc:creator><dc:language>zh</dc:language></metadata><manifest>"
         "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>"
         "<item id=\"cover\" href=\"cover.png\" media-type=\"image/png\" properties=\"cover-image\"/>"
         "<item id=\"a\" href=\"a.xhtml\" media-type=\"application/xhtml+xml\"/>"
         "<item id=\"b\" href=\"b.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
         "<spine><itemref idref=\"a\"/><itemref idref=\"b\"/></spine></package>"},
        {"OEBPS/nav.xhtml",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\" "
         "xmlns:epub=\"http://www.idpf.org/2007/ops\"><body><nav epub:type=\"toc\"><ol>"
         "<li><a href=\"a.xhtml\">第一回 宴桃园</a></li><li><a href=\"a.xhtml#two\">第二回 张翼德</a></li>"
         "<li><a href=\"b.xhtml\">第三回 议温明</a></li></ol></nav></body></html>"},
        {"OEBPS/cover.png", kCoverPng},
        {"OEBPS/a.xhtml",
         document("<h2>第一回 宴桃园</h2>" + chapter + "<h2 id=\"two\">第二回 张翼德</h2>" + chapter)},
        {"OEBPS/b.xhtml", document("<h2>第三回 议温明</h2>" + chapter)},
    });
}

TEST_F(ConverterTest, ABookGivesItsChaptersTitleAuthorAndCoverToTheResult) {
    const std::string book = env.Root() + "/book.epub";
    booktest::WriteBytes(book, ThreeChapterEpub());
    const Outcome run = Run({"--tick-ms", "1", "--chapters", "--out", Out(), book});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("book.epub -> " + Out() + "/book.mp3\n"));
    EXPECT_THAT(run.out, HasSubstr("book.epub -> " + Out() + "/book/ (3 chapters)\n"));

    // ffprobe reports the result's chapters, format tags and streams as JSON, and the test reads
    // them back from it.
    const audioprobe::ProgramRun probe =
        audioprobe::RunProgram({"ffprobe", "-v", "error", "-show_chapters", "-show_format", "-show_streams",
                                "-of", "json", Out() + "/book.mp3"},
                               env.Root());
    Json::Value probed;
    ASSERT_TRUE(Json::Reader().parse(probe.out, probed)) << probe.out;
    const Json::Value& chapters = probed["chapters"];
    ASSERT_EQ(chapters.size(), 3u);
    const char* titles[] = {"第一回 宴桃园", "第二回 张翼德", "第三回 议温明"};
    for (Json::ArrayIndex i = 0; i < 3; ++i)
        EXPECT_EQ(chapters[i]["tags"]["title"].asString(), titles[i]);
    EXPECT_EQ(std::stod(chapters[0]["start_time"].asString()), 0.0);
    // The second chapter starts part-way through a.xhtml, so its start must fall after the first
    // piece's audio, past 0.5 s.
    EXPECT_GT(std::stod(chapters[1]["start_time"].asString()), 0.5);
    const Json::Value& tags = probed["format"]["tags"];
    EXPECT_EQ(tags["title"].asString(), "三国演义");
    EXPECT_EQ(tags["artist"].asString(), "罗贯中");
    EXPECT_EQ(tags["album"].asString(), "三国演义");
    // The cover is a stream with the attached_pic disposition set.
    bool cover = false;
    for (const Json::Value& stream : probed["streams"])
        cover = cover || stream["disposition"]["attached_pic"].asInt() == 1;
    EXPECT_TRUE(cover) << probe.out;

    // The chapter files are named with a three-digit number followed by the nav title.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(testenv::Exists(Out() + "/book/00" + std::to_string(i + 1) + " " + titles[i] + ".mp3"))
            << titles[i];
}

TEST_F(ConverterTest, ADamagedBookIsNamedWithItsReasonAndTheOthersAreConverted) {
    // The file begins like a ZIP local header but holds no archive, so it must be refused with a
    // reason, not converted.
    const std::string broken = Text("broken.epub", "PK\x03\x04 this is no archive");
    const std::string scan = Text("notes.docx", "plain words, not a package");
    const std::string story = Text("story.md", "# 第一章\n\n" + Piece("One."));
    const Outcome run = Run({"--tick-ms", "1", "--out", Out(), broken, scan, story});
    // Exit code 2 because two inputs could not be loaded, even though story.md was converted.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.err, HasSubstr("broken.epub: "));
    EXPECT_THAT(run.err, HasSubstr("notes.docx: not a ZIP package (文件不是有效的压缩包"));
    EXPECT_TRUE(testenv::Exists(Out() + "/story.mp3"));
    EXPECT_FALSE(testenv::Exists(Out() + "/broken.mp3"));
}

TEST_F(ConverterTest, LongTextJoinsCompletelyUnderTheUsualLimitOfOpenFiles) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "1500 syntheses take minutes under the sanitizers; the limit is no memory question";
#endif
    std::string text;
    for (int i = 1; i <= 1500; ++i)
        text += Piece("W" + std::to_string(i) + ".");
    const std::string path = Text("long.txt", text);
    // The soft open-file limit is lowered to at most 1024 and never raised. The spawned child
    // inherits it, and the saved limits are restored after the run.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit usual = saved;
    usual.rlim_cur = std::min<rlim_t>(1024, saved.rlim_cur);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
    const Outcome run = Run({"--tick-ms", "1", "--out", Out(), path});
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("long.txt: joining 1500 pieces"));
    EXPECT_THAT(run.out, HasSubstr("long.txt: 1500/1500 pieces (100%)"));
    // Every one of the 1500 pieces must reach the joined result, at over 300 ms each.
    EXPECT_GT(testenv::MediaDurationMs(Out() + "/long.mp3"), 1500 * 300);
}

TEST_F(ConverterTest, WithoutAnySettingsTheOfflineEngineSpeaks) {
    ::unlink((env.DataDir() + "/config.ini").c_str());
    const Outcome run = Run({"--out", Out(), Text("offline.txt", "没有账号也能说话。第二句话。")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_GT(testenv::MediaDurationMs(Out() + "/offline.mp3"), 1000);
    EXPECT_EQ(server.Stats().synthesisRequests, 0) << "no service was asked";
}

TEST_F(ConverterTest, EngineAndLevelsComeFromTheCommandLine) {
    const std::string text = Text("levels.txt", "Levels.");
    // Speed, pitch and volume come from the command line, and the run must send exactly one
    // request carrying this text.
    Run({"--tick-ms", "5", "--speed", "9", "--pitch", "2", "--volume", "12", "--out", Out(), text});
    EXPECT_EQ(server.MatchingRequests("Levels."), 1);
    // The stored engine is cloud; --engine local takes no request to the service.
    const Outcome local =
        Run({"--engine", "local", "--speed", "15", "--out", Out(), Text("fast.txt", "快一点说。")});
    EXPECT_EQ(local.exitCode, 0) << local.err;
    EXPECT_EQ(server.MatchingRequests("快一点"), 0);
    EXPECT_GT(testenv::MediaDurationMs(Out() + "/fast.mp3"), 300);
    // None of the command-line levels or the engine choice is written to config.ini.
    EXPECT_THAT(ReadFile(env.DataDir() + "/config.ini"), Not(HasSubstr("Speed"))) << "nothing is stored";
}

TEST_F(ConverterTest, UsageErrorsExitWithTwo) {
    const std::string text = Text("a.txt", "Hello.");
    // Each case must be refused with exit code 2 and the usage text: no arguments, voice 9,
    // --voice with no value, an unknown option, a non-numeric tick, an unknown engine, speed 16
    // and volume -1. The accepted range for the levels shows in ParseConvertArgs below, where 0
    // and 15 pass.
    const std::vector<std::vector<std::string>> cases = {{},
                                                         {"--voice", "9", text},
                                                         {"--voice"},
                                                         {"--bogus", text},
                                                         {"--tick-ms", "x", text},
                                                         {"--engine", "nowhere", text},
                                                         {"--speed", "16", text},
                                                         {"--volume", "-1", text}};
    for (const auto& args : cases) {
        const Outcome run = Run(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_THAT(run.err, HasSubstr("usage: parlatto-convert"));
    }
    const Outcome help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.out, HasSubstr("usage: parlatto-convert"));
    for (const char* option : {"--engine", "--speed", "--pitch", "--volume", "--version"})
        EXPECT_THAT(help.out, HasSubstr(option));
    // --version is answered even when it is followed by an invalid --voice 9.
    const Outcome version = Run({"--version", "--voice", "9"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, std::string("parlatto-convert ") + PARLATTO_VERSION + "\n");
}

TEST_F(ConverterTest, KeepWorkLeavesThePiecesAndSaysWhere) {
    const Outcome run =
        Run({"--keep-work", "--tick-ms", "20", "--out", Out(), Text("kept.txt", "Kept pieces.")});
    EXPECT_EQ(run.exitCode, 0);
    const auto folders = WorkFolders();
    ASSERT_EQ(folders.size(), 1u);
    // With --keep-work, the run keeps its private work folder and names it on stderr.
    EXPECT_THAT(run.err, HasSubstr("the work folder is " + env.TempBase() + "/" + folders[0]));
}

TEST(ConvertArgs, ParsesOptionsAndFiles) {
    std::string message;
    const auto options =
        ParseConvertArgs({"--voice", "4", "--out", "o", "--keep-work", "--", "--odd.txt", "b.txt"}, message);
    ASSERT_TRUE(options.has_value()) << message;
    EXPECT_EQ(options->voice, 4);
    // An engine that is not given stays unset, so the stored setting can apply.
    EXPECT_FALSE(options->speech.engine.has_value());
    const auto levels =
        ParseConvertArgs({"--engine", "cloud", "--speed", "0", "--pitch", "15", "x.txt"}, message);
    ASSERT_TRUE(levels.has_value()) << message;
    EXPECT_EQ(levels->speech.engine, EngineKind::Cloud);
    EXPECT_EQ(levels->speech.speed, 0);
    EXPECT_EQ(levels->speech.pitch, 15);
    EXPECT_FALSE(levels->speech.volume.has_value());
    // These checks read the first parse's result, which stays valid after the second call.
    EXPECT_EQ(options->outDir, "o");
    EXPECT_TRUE(options->keepWork);
    EXPECT_EQ(options->files, (std::vector<std::string>{"--odd.txt", "b.txt"}));
    // A missing value gives no options, and the message names the option.
    EXPECT_FALSE(ParseConvertArgs({"--out"}, message).has_value());
    EXPECT_THAT(message, HasSubstr("--out"));
}

}  // namespace

namespace {

// A port that takes TLS connections and never says a word: every synthesis hangs in its handshake.
class SilentListener {
public:
    // Binding to port 0 on the loopback address lets the kernel choose a free port, which
    // getsockname then reads back. Any failure here aborts the test binary.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() {
        for (const int fd : accepted_)
            ::close(fd);
        ::close(fd_);
    }
    int Port() const { return port_; }
    // Takes connections until `count` are held or the time is up.
    bool Hold(std::size_t count, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (accepted_.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 100) == 1) {
                const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    accepted_.push_back(fd);
            }
        }
        return accepted_.size() >= count;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

// Closing while ten TLS transfers run: they are stopped and waited for before libcurl and
// libcrypto are finalised, so the program ends as interrupted, never by a signal, and each
// transfer is seen to end by its own abort rather than by the process going away.
TEST_F(ConverterTest, ClosingDuringTenTlsTransfersStopsThemAndEndsCleanly) {
    // Twelve pieces, so at least ten syntheses can be in flight at once.
    std::string text;
    for (int i = 1; i <= 12; ++i)
        text += Piece("T" + std::to_string(i) + ".");
    const std::string path = Text("tls.txt", text);
    // Under LeakSanitizer: OpenSSL keeps about 10 KB of a handshake cut short until its own exit
    // handlers, which a killed handshake never reaches; that is libcrypto's, not a leak of ours.
    const std::string suppressions = Text("lsan.supp", "leak:libcrypto.so\n");
    const char* lsan = std::getenv("LSAN_OPTIONS");
    const std::string lsanBefore = lsan ? lsan : "";
    ::setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
    // Five runs, each with a fresh listener and a fresh log.
    for (int run = 0; run < 5; ++run) {
        SilentListener listener;
        // Tokens still come from the working fake server, but synthesis goes to the silent
        // listener over https.
        WriteFile(env.DataDir() + "/config.ini",
                  "[Parlatto]\nAudioType=2\nEngine=cloud\nTokenUrl=" + server.TokenUrl() +
                      "\nSynthesisUrl=https://127.0.0.1:" + std::to_string(listener.Port()) +
                      "/text2audio\n");
        ::unlink((env.DataDir() + "/Parlatto.log").c_str());
        const pid_t pid = Start({"--tick-ms", "1", "--out", Out(), path});
        ASSERT_GT(pid, 0);
        // Once ten connections are held, ten transfers are stuck in their handshakes when SIGTERM
        // arrives.
        const bool held = listener.Hold(10, std::chrono::seconds(30));
        ::kill(pid, SIGTERM);
        int status = 0;
        // Waiting with WNOHANG and a 30 s deadline lets a hung child be killed and reaped, rather
        // than blocking the test.
        const bool ended = testenv::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                              std::chrono::seconds(30));
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        // These asserts come after the child is reaped, so a failed assert never leaves it
        // running.
        ASSERT_TRUE(held) << "run " << run;
        ASSERT_TRUE(ended) << "run " << run << ": still running 30 s after the close";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130)
            << "run " << run << ": " << (WIFSIGNALED(status) ? "killed by signal " : "exit ")
            << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        const std::string log = ReadFile(env.DataDir() + "/Parlatto.log");
        std::size_t aborted = 0;
        // Counts log entries with libcurl error 42, the code for a transfer aborted by its
        // callback. Each held transfer must end that way.
        for (std::size_t at = log.find("\"curl_error_code\" : 42"); at != std::string::npos;
             at = log.find("\"curl_error_code\" : 42", at + 1))
            ++aborted;
        EXPECT_GE(aborted, 10u) << "run " << run;
        // The log must not say that a transfer "did not end in time".
        EXPECT_THAT(log, Not(HasSubstr("did not end in time"))) << "run " << run;
    }
    // LSAN_OPTIONS is restored to its earlier value, or removed if it had none.
    if (lsan)
        ::setenv("LSAN_OPTIONS", lsanBefore.c_str(), 1);
    else
        ::unsetenv("LSAN_OPTIONS");
}

}  // namespace
