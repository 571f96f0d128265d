/*
 * Exercises HttpClient's static form and query builders, its GET and POST requests against a
 * loopback server, and its TLS checks with certificates made for each test. Forms sort keys
 * byte-wise, so upper case comes before lower case, and end every pair with '&'. Every byte
 * outside letters, digits and "-._~" is percent-encoded with upper-case hex, one escape per UTF-8
 * byte. Get and Post return 0 or a libcurl error code, and they do not judge the HTTP status.
 */
#include "net/http_client.h"

#include "support/loopback_server.h"
#include "support/test_certs.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

namespace {

using testenv::LoopbackServer;

// For example, "B" sorts before "a" because 'B' is 0x42 and 'a' is 0x61. An empty map gives an
// empty form. "文" becomes three escapes, one for each UTF-8 byte, and NUL and 0xFF bytes are
// escaped like any other.
TEST(HttpClientForm, EscapesEveryByteButUnreservedAndOrdersByKey) {
    const struct {
        ParamMap map;
        const char* form;
    } cases[] = {
        {{}, ""},
        {{{"a", "1"}, {"B", "2"}}, "B=2&a=1&"},
        {{{"tex", "ab c"}, {"lan", "zh"}}, "lan=zh&tex=ab%20c&"},
        {{{"v", "&=%+/?#"}}, "v=%26%3D%25%2B%2F%3F%23&"},
        {{{"v", "a-b.c_d~e"}}, "v=a-b.c_d~e&"},
        {{{"v", "文"}}, "v=%E6%96%87&"},
        {{{"k y", ""}}, "k%20y=&"},
        {{{"z", std::string("\0\xff", 2)}}, "z=%00%FF&"},
    };
    for (const auto& c : cases) {
        // Starting from "stale" shows that BuildForm replaces the output instead of appending to
        // it.
        std::string out = "stale";
        HttpClient::BuildForm(c.map, out);
        EXPECT_EQ(out, c.form);
    }
}

// A URL without '?' gets one before the pairs. A URL that already has one, even with nothing after
// it, gets '&' instead. An empty map leaves the URL as it is.
TEST(HttpClientForm, QueryIsAppendedWithTheRightSeparator) {
    const struct {
        std::string url;
        ParamMap params;
        const char* result;
    } cases[] = {
        {"http://h/p", {{"x", "1"}}, "http://h/p?x=1&"},
        {"http://h/p?y=2", {{"x", "1"}}, "http://h/p?y=2&x=1&"},
        {"http://h/p", {}, "http://h/p"},
        {"http://h/p?", {{"x", "1"}}, "http://h/p?&x=1&"},
    };
    for (const auto& c : cases) {
        std::string url = c.url;
        HttpClient::AppendQuery(c.params, url);
        EXPECT_EQ(url, c.result);
    }
}

TEST(HttpClientRequest, GetSendsTheOrderedQueryAndHeadersWithoutSpaces) {
    LoopbackServer server;
    server.SetReply("/oauth/2.0/token", {200, "application/json", "{\"access_token\":\"t\"}", {}});
    HttpClient client;
    const ParamMap params{
        {"grant_type", "client_credentials"}, {"client_id", "id 1"}, {"client_secret", "s&t"}};
    const ParamMap headers{{"X-B", "2"}, {"X-A", "b"}};
    // The response starts with text, to show that the body is appended to whatever the string
    // already holds.
    std::string response = "kept:";
    EXPECT_EQ(client.Get(server.Url("/oauth/2.0/token"), &params, &headers, &response), 0);
    EXPECT_EQ(response, "kept:{\"access_token\":\"t\"}");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target,
              "/oauth/2.0/token?client_id=id%201&client_secret=s%26t&grant_type=client_credentials&");
    // Headers are passed by map and must arrive with their values exactly as given.
    EXPECT_EQ(requests[0].Header("X-A"), "b");
    EXPECT_EQ(requests[0].Header("X-B"), "2");
}

TEST(HttpClientRequest, PostSendsTheFormBodyAsUrlEncoded) {
    LoopbackServer server;
    HttpClient client;
    const ParamMap form{{"tex", "你好 world"}, {"per", "4"}, {"ctp", "1"}};
    std::string response;
    // Post takes the form as the request body. Its query and headers are null here, so the target
    // has no query string.
    EXPECT_EQ(client.Post(server.Url("/text2audio"), nullptr, form, nullptr, &response), 0);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/text2audio");
    EXPECT_EQ(requests[0].body, "ctp=1&per=4&tex=%E4%BD%A0%E5%A5%BD%20world&");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
}

// A 500 reply still returns 0 and hands over its body; callers read the status themselves.
TEST(HttpClientRequest, StatusCodesAreNotExamined) {
    LoopbackServer server;
    server.SetReply("", {500, "text/plain", "internal trouble", {}});
    HttpClient client;
    std::string response;
    EXPECT_EQ(client.Get(server.Url("/x"), nullptr, nullptr, &response), 0);
    EXPECT_EQ(response, "internal trouble");
}

// Three transport failures, each mapped to its own libcurl code: a closed port, a reply held back
// 500 ms past the timeout set, and a file URL, which is refused as a protocol even though the file
// exists. The response string is reused across calls and is not checked after a failure.
TEST(HttpClientRequest, TransportFailuresReturnLibcurlsCode) {
    HttpClient client;
    std::string response;
    EXPECT_EQ(client.Get("http://127.0.0.1:" + std::to_string(testenv::UnusedLoopbackPort()) + "/", nullptr,
                         nullptr, &response),
              CURLE_COULDNT_CONNECT);

    LoopbackServer slow;
    slow.SetReply("", {200, "text/plain", "late", std::chrono::milliseconds(500)});
    client.SetTimeout(100);
    EXPECT_EQ(client.Get(slow.Url("/"), nullptr, nullptr, &response), CURLE_OPERATION_TIMEDOUT);

    EXPECT_EQ(client.Get("file:///etc/hostname", nullptr, nullptr, &response), CURLE_UNSUPPORTED_PROTOCOL)
        << "only HTTP(S) endpoints";
}

class HttpClientTls : public testenv::TempEnvTest {
protected:
    // Certificates are generated under the test's temporary root, so every test gets its own CA
    // and server keys.
    testenv::TestCertificates certs = testenv::MakeTestCertificates(env.Root());
};

TEST_F(HttpClientTls, AcceptsAServerSignedByTheTrustedCa) {
    LoopbackServer server(certs.serverCert, certs.serverKey);
    server.SetReply("", {200, "text/plain", "secret ok", {}});
    HttpClient client;
    client.SetCaFile(certs.caFile);
    std::string response;
    EXPECT_EQ(client.Get(server.Url("/oauth/2.0/token"), nullptr, nullptr, &response), 0);
    EXPECT_EQ(response, "secret ok");
}

// Verification fails during the handshake, so the server records no request and the response stays
// empty.
TEST_F(HttpClientTls, RefusesASelfSignedServer) {
    LoopbackServer server(certs.selfSignedCert, certs.selfSignedKey);
    server.SetReply("", {200, "text/plain", "must not arrive", {}});
    HttpClient client;
    client.SetCaFile(certs.caFile);
    std::string response;
    EXPECT_EQ(client.Get(server.Url("/oauth/2.0/token"), nullptr, nullptr, &response),
              CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE(response.empty());
    EXPECT_TRUE(server.Requests().empty()) << "no request may reach an unverified peer";
}

// Only a non-zero result is required here; the exact libcurl code for a name mismatch is not
// fixed.
TEST_F(HttpClientTls, RefusesAServerWhoseNameDoesNotMatch) {
    LoopbackServer server(certs.serverCert, certs.serverKey);
    HttpClient client;
    client.SetCaFile(certs.caFile);
    std::string response;
    // The certificate names 127.0.0.1 and localhost, not 127.0.0.2.
    EXPECT_NE(
        client.Get("https://127.0.0.2:" + std::to_string(server.Port()) + "/", nullptr, nullptr, &response),
        0);
}

}  // namespace
