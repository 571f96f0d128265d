// The three users of the common libcurl set-up (the speech service's client, the update check, the
// log upload) follow no redirect: the answer they judge is the redirect itself, so neither a long
// chain nor a target off the web gets a request or a byte through.

#include "core/logger.h"
#include "core/paths.h"
#include "maintenance/up_load_log.h"
#include "maintenance/update_checker.h"
#include "net/http_client.h"
#include "platform/message.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

using testenv::ReadFile;
using testenv::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        ++n;
    return n;
}

class RedirectTest : public testenv::TempEnvTest {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    RedirectTest() {
        PubUtils::GetDataDir();
        Logger::ReopenGlobalForTesting();
        WriteFile(env.DataDir() + "/config.ini", "[Parlatto]\nUpdateUrl=" + server.Url("/check") + "\n");
        WriteFile(Secret(), "local secret");
        for (int hop = 2; hop <= 5; ++hop)
            server.SetReply("/hop" + std::to_string(hop),
                            Redirect(server.Url("/hop" + std::to_string(hop + 1))));
        server.SetReply("/hop6", {200, "text/plain", "arrived"});
    }

    static testenv::CannedReply Redirect(const std::string& to) {
        return {302, "text/plain", "", {}, {{"Location", to}}};
    }
    std::string Secret() const { return env.Root() + "/secret"; }
    std::string LogText() const { return ReadFile(env.DataDir() + "/Parlatto.log"); }

    testenv::LoopbackServer server;
    testenv::SilentServer silent;
};

// Asks its path once; true when it took the answer for the one it wanted. `seen` gets what reached it.
struct User {
    const char* name;
    const char* path;
    std::function<bool(std::string& seen)> ask;
};

TEST_F(RedirectTest, EveryUserRefusesALongChainAndTargetsOffTheWeb) {
    const struct {
        const char* name;
        std::string firstHop;
    } targets[] = {
        {"five hops", server.Url("/hop2")},
        {"a local file", "file://" + Secret()},
        {"FTP", "ftp://127.0.0.1:" + std::to_string(silent.Port()) + "/"},
    };
    const User users[] = {
        {"speech service client", "/token",
         [this](std::string& seen) {
             HttpClient client;
             const int code = client.Get(server.Url("/token"), nullptr, nullptr, &seen);
             return code == 0 && client.LastStatus() == 200;
         }},
        {"update check", "/check/version/Parlatto",
         [](std::string& seen) {
             platform::MessageQueue queue;
             UpdateChecker checker;
             checker.SetNotifyWindow(queue.Handle());
             if (!checker.StartCheck())
                 return false;
             // A failed version request is told twice, once for the status and once for the body.
             bool failed = false;
             for (int told = 0; told < 2; ++told) {
                 const std::optional<platform::Message> m = queue.Wait(std::chrono::seconds(30));
                 if (!m || m->wParam != UPDATE_FAILED)
                     return true;
                 if (const UpdateNotice* notice = m->PayloadAs<UpdateNotice>())
                     seen += notice->text;
                 failed = true;
             }
             return !failed;
         }},
        {"log upload", "/upload",
         [this](std::string&) {
             const std::string archive = env.Root() + "/log.zip";
             WriteFile(archive, "zip");
             const auto warnings = [&] {
                 return Count(LogText(),
                              "]CUpLoadLog::DoWork:\t\tupload log error. code=0, response code=302");
             };
             const size_t before = warnings();
             CUpLoadLog(archive, server.Url("/upload")).DoWork();
             return warnings() == before;
         }},
    };
    for (const auto& target : targets) {
        for (const User& user : users) {
            SCOPED_TRACE(std::string(target.name) + ", " + user.name);
            server.SetReply(user.path, Redirect(target.firstHop));
            std::string seen;
            EXPECT_FALSE(user.ask(seen));
            EXPECT_THAT(seen, Not(HasSubstr("secret")));
            EXPECT_THAT(seen, Not(HasSubstr("arrived")));
        }
    }
    for (const auto& request : server.Requests())
        EXPECT_THAT(request.target, Not(HasSubstr("/hop")));
    EXPECT_FALSE(silent.WaitForConnections(1, std::chrono::milliseconds(0)));
}

}  // namespace
