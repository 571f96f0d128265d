/*
 * Exercises net::Transfer and BackgroundTransfers against loopback servers that either answer or
 * take the connection and stay silent. Each transfer test builds a Transfer from limits and an
 * optional shared stop flag, sets the URL and other options on its raw libcurl handle, and checks
 * the CURLcode that Perform returns. Stopping background transfers lasts for the whole process.
 * The BackgroundTransfers tests therefore run in forked children and report which step failed
 * through the child's exit status.
 */
#include "net/transfer.h"

#include "core/background_transfers.h"
#include "net/http_client.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace {

using ::testing::HasSubstr;

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA and returns the
// full byte count, since returning less makes libcurl end the transfer with a write error.
size_t AppendBody(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

class TransferTest : public testenv::TempEnvTest {
protected:
    // libcurl's global setup runs once for the suite, before any test makes a handle.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Which limit ended it shows in libcurl's words.
TEST_F(TransferTest, EachTimeOutEndsATransferTheServerNeverAnswers) {
    // Each case sets one limit short and the other long, so the short one fires first; both end in
    // CURLE_OPERATION_TIMEDOUT and differ only in the error-buffer text.
    const struct {
        const char* name;
        net::Limits limits;
        const char* words;
    } cases[] = {
        {"stall", {.connectMs = 10'000, .wholeMs = 60'000, .stallSeconds = 1}, "too slow"},
        {"whole", {.connectMs = 10'000, .wholeMs = 1'000, .stallSeconds = 60}, "timed out after"},
    };
    testenv::SilentServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::Transfer transfer({.limits = c.limits});
        ASSERT_NE(transfer.Handle(), nullptr);
        // Zeroed so that the text read after Perform is a valid, empty C string if libcurl writes
        // nothing into it.
        char error[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(transfer.Handle(), CURLOPT_URL, server.Url("/never").c_str());
        curl_easy_setopt(transfer.Handle(), CURLOPT_ERRORBUFFER, error);
        EXPECT_EQ(transfer.Perform(), CURLE_OPERATION_TIMEDOUT);
        EXPECT_THAT(std::string(error), HasSubstr(c.words));
        // The silent server never sends a status line, so no HTTP status is recorded.
        EXPECT_EQ(transfer.Status(), 0);
    }
}

// A handle whose owner follows redirects: three hops and no more, and only on the web. FTP is one of
// libcurl's own default redirect targets; the silent server would keep it waiting for a greeting.
TEST_F(TransferTest, RedirectsStopAfterThreeHopsAndNeverLeaveTheWeb) {
    testenv::LoopbackServer server;
    testenv::SilentServer silent;
    const std::string secret = env.Root() + "/secret";
    testenv::WriteFile(secret, "local secret");
    // Builds the chain /hop2 to /hop6, where each of hops 2 to 5 redirects to the next and /hop6
    // answers. From /hop3 that is three redirects (3→4, 4→5, 5→6), within the limit; from /hop2 it
    // is four, one too many.
    for (int hop = 2; hop <= 5; ++hop)
        server.SetReply(
            "/hop" + std::to_string(hop),
            {302, "text/plain", "", {}, {{"Location", server.Url("/hop" + std::to_string(hop + 1))}}});
    server.SetReply("/hop6", {200, "text/plain", "arrived"});
    // Redirect targets outside HTTP: a local file with known contents, and an FTP URL at the
    // silent server's port.
    server.SetReply("/to-file", {302, "text/plain", "", {}, {{"Location", "file://" + secret}}});
    server.SetReply(
        "/to-ftp",
        {302, "text/plain", "", {}, {{"Location", "ftp://127.0.0.1:" + std::to_string(silent.Port())}}});

    const struct {
        std::string url;
        CURLcode code;
        const char* body;
    } cases[] = {
        {server.Url("/hop3"), CURLE_OK, "arrived"},
        {server.Url("/hop2"), CURLE_TOO_MANY_REDIRECTS, ""},
        {server.Url("/to-file"), CURLE_UNSUPPORTED_PROTOCOL, ""},
        {server.Url("/to-ftp"), CURLE_UNSUPPORTED_PROTOCOL, ""},
        {"file://" + secret, CURLE_UNSUPPORTED_PROTOCOL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A fresh handle for each case, with limits long enough that none of them fires before the
        // redirect outcome is reached.
        net::Transfer transfer({.limits = {.connectMs = 10'000, .wholeMs = 10'000, .stallSeconds = 5}});
        std::string body;
        curl_easy_setopt(transfer.Handle(), CURLOPT_URL, c.url.c_str());
        curl_easy_setopt(transfer.Handle(), CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(transfer.Handle(), CURLOPT_WRITEFUNCTION, AppendBody);
        curl_easy_setopt(transfer.Handle(), CURLOPT_WRITEDATA, &body);
        EXPECT_EQ(transfer.Perform(), c.code);
        EXPECT_EQ(body, c.body);
    }
    // A zero wait: the FTP redirect must have been refused before any connection to the silent
    // server was made.
    EXPECT_FALSE(silent.WaitForConnections(1, std::chrono::milliseconds(0)));
}

TEST_F(TransferTest, TheOwnersStopFlagEndsARunningTransferAndRefusesTheNext) {
    testenv::SilentServer server;
    // Shared between this thread and the transfer's owner, so setting it from outside ends a
    // transfer that is already in progress.
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    CURLcode result = CURLE_OK;
    std::thread transfer([&] {
        net::Transfer running({.limits = {.connectMs = 10'000, .wholeMs = 60'000}, .stop = stop});
        curl_easy_setopt(running.Handle(), CURLOPT_URL, server.Url("/never").c_str());
        result = running.Perform();
    });
    // Waiting for the connection makes the stop land mid-transfer rather than before Perform
    // starts. The flag is set and the thread joined even if the wait fails, so no thread is left
    // running.
    const bool connected = server.WaitForConnections(1, std::chrono::seconds(30));
    stop->store(true);
    transfer.join();
    ASSERT_TRUE(connected);
    EXPECT_EQ(result, CURLE_ABORTED_BY_CALLBACK);

    // The flag stays set, so a new transfer sharing it is refused before connecting; the server
    // still counts only the first connection.
    net::Transfer next({.stop = stop});
    curl_easy_setopt(next.Handle(), CURLOPT_URL, server.Url("/never").c_str());
    EXPECT_EQ(next.Perform(), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_FALSE(server.WaitForConnections(2, std::chrono::milliseconds(0)));
}

// The stop ends for good in its process, so each case runs in a child of its own.
int InChild(void (*body)()) {
    // The child runs the body and exits 99 if the body returns without calling _exit itself. The
    // parent maps a normal exit to its code and a death by signal to 128 plus the signal number.
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// As the settings window's credential check runs: a request of its own on a pool thread, with no
// ticket taken around it. Closing the program must neither wait for its time-out nor finalise
// libcurl under it: every transfer holds a ticket from its making to its end.
TEST(BackgroundTransfers, StoppingAbortsARequestOfAThreadWithoutATicketAndWaitsForEveryTransfer) {
    EXPECT_EQ(
        InChild([] {
            curl_global_init(CURL_GLOBAL_DEFAULT);
            testenv::SilentServer server;
            std::atomic<int> result{-1};
            std::thread([&] {
                HttpClient client;
                client.SetTimeout(60'000);
                std::string response;
                result = client.Get(server.Url("/oauth/2.0/token"), nullptr, nullptr, &response);
            }).detach();
            if (!server.WaitForConnections(1, std::chrono::seconds(30)))
                ::_exit(1);
            // A transfer made on this thread and kept alive holds a ticket, so a StopAll with no
            // wait cannot report every transfer as ended.
            auto held = std::make_unique<net::Transfer>(net::Setup{});
            // This StopAll still aborts the client's request even though its thread took no
            // ticket. It returns false because the held transfer is still live.
            if (BackgroundTransfers::StopAll(std::chrono::milliseconds(0)))
                ::_exit(2);
            if (!testenv::WaitUntil([&] { return result != -1; }, std::chrono::seconds(30)) ||
                result != CURLE_ABORTED_BY_CALLBACK)
                ::_exit(3);
            if (BackgroundTransfers::StopAll(std::chrono::milliseconds(0)))
                ::_exit(4);  // the held transfer is not over
            // Dropping the last transfer releases its ticket, after which StopAll can report that
            // every transfer has ended.
            held.reset();
            if (!BackgroundTransfers::StopAll(std::chrono::seconds(30)))
                ::_exit(5);
            if (BackgroundTransfers::Begin())
                ::_exit(6);  // nothing new starts once stopping
            // A request made after stopping is refused at once and never reaches the server, which
            // still counts one connection.
            HttpClient late;
            std::string response;
            if (late.Get(server.Url("/late"), nullptr, nullptr, &response) != CURLE_ABORTED_BY_CALLBACK ||
                server.WaitForConnections(2, std::chrono::milliseconds(0)))
                ::_exit(7);
            // Global cleanup comes only after StopAll has reported every transfer over, so no
            // handle is left in use when it runs.
            curl_global_cleanup();
            ::_exit(0);
        }),
        0);
}

TEST(BackgroundTransfers, StoppingWithoutTransfersReturnsAtOnce) {
    // With no transfer ever made, StopAll succeeds even with a zero wait.
    EXPECT_EQ(InChild([] { ::_exit(BackgroundTransfers::StopAll(std::chrono::milliseconds(0)) ? 0 : 1); }),
              0);
}

}  // namespace
