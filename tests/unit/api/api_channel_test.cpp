// SPDX-License-Identifier: GPL-3.0-or-later
// The request channel against a TLS server of the test's own that answers exactly what each case
// needs: the request as it goes out, every answer shape, time-outs, an oversized answer, bad peers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "api/api.h"
#include "api/service_operations.h"
#include "castora/service_flows.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "recorder.h"
#include "tls_test_server.h"

namespace {

// Drives the Api request channel end to end against a TlsTestServer whose per-connection behaviour
// each test supplies. Each case checks three things: the order of callback events, the desc, body
// and status the Api object keeps, and what reached the log file. runRequest is the shared path:
// it builds an Api from a testConfig AppConfig, records every onEnd, onError and onSuccess call as
// a string in an Outcome, waits for the end, then copies the kept fields. The ApiChannel fixture
// opens a log file in a new temporary directory before each test. Time-out cases set environment
// variables before constructing Api and unset them afterwards.
constexpr const char* kUser = "tester";
// The password contains a colon, and the expected Authorization token covers the user, a colon and
// this whole password, so the header check also shows the password is sent whole rather than cut
// at its colon.
constexpr const char* kPassword = "s3cret:pass";
constexpr const char* kBasicToken = "dGVzdGVyOnMzY3JldDpwYXNz";  // base64 of "tester:s3cret:pass"

// Keeps what runRequest saw. events holds one string per callback in call order, as end(status),
// error(text) or success(pairs); desc, body and status are copied from the Api after waitForEnd.
struct Outcome {
    std::vector<std::string> events;
    Api::Desc desc;
    std::string body;
    int32_t status = 0;
};

std::string describe(const Api::Desc& d) {
    std::string text;
    for (const auto& [k, v] : d.res)
        text += k + "=" + v + ";";
    return text;
}

AppConfig testConfig(const std::string& host) {
    AppConfig c;
    c.host = host;
    // The trailing CRLF is part of the setting; the header-order test expects this line twice,
    // once before and once after Authorization.
    c.extraHeaders = "X-Requested-With: XMLHttpRequest\r\n";
    c.apiUser = kUser;
    c.apiPassword = kPassword;
    // Points at the test CA so the test server's certificate verifies; the "own CA not configured"
    // case clears this to show the request fails without it.
    c.caFile = testCerts().ca;
    return c;
}

// Runs one request to completion and collects what the callbacks saw and what the object kept.
Outcome runRequest(const AppConfig& config, FormParams params = {{"key", "k"}},
                   std::chrono::seconds transferTimeout = std::chrono::seconds(20)) {
    Outcome out;
    Api api(config);
    // Assigned after construction, so it overrides whatever the constructor took from the
    // environment; the silent-server test passes 1 s here.
    api.transferTimeout = transferTimeout;
    // The lambdas capture out by reference; waitForEnd runs before out is read or returned.
    api.onEnd = [&](int32_t status) { out.events.push_back("end(" + std::to_string(status) + ")"); };
    // The message arrives as a wide string and is converted to UTF-8 so it can be compared with
    // narrow literals such as kParseError.
    api.onError = [&](std::wstring text) { out.events.push_back("error(" + wideToUtf8(text) + ")"); };
    api.onSuccess = [&](Api::Desc d) { out.events.push_back("success(" + describe(d) + ")"); };
    api.request("/api/test", std::move(params));
    // Blocks until the request has finished; desc, body and status are read only after this.
    api.waitForEnd();
    out.desc = api.desc;
    out.body = api.body;
    out.status = api.status;
    return out;
}

class ApiChannel : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the buffer is passed
        // mutable; afterwards pattern holds the name of the directory it created.
        std::string pattern = (std::filesystem::temp_directory_path() / "castora-api-log.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Each test logs to a fresh file in its own directory, so log() does not see earlier
        // tests' lines.
        ASSERT_TRUE(openLogFile(dir_ + "/nvcastora.log"));
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(dir_, ec);
    }
    static std::string log() {
        std::string text;
        readLogFromStart(text);
        return text;
    }
    std::string dir_;
};

}  // namespace

// The cases fix the encoding rules: pairs are sorted by key ("b","a" gives "a=1&b=2&"), every pair
// ends in &, no pairs give an empty body, a space becomes +, and any byte other than letters,
// digits and *-._ is percent-encoded in upper-case hex, including ~ and each UTF-8 byte.
TEST(FormBody, EncodesEveryPairLikeABrowserFormWithATrailingAmpersand) {
    struct Case {
        FormParams params;
        const char* body;
    } cases[] = {
        {{{"key", "ABC"}}, "key=ABC&"},
        {{}, ""},
        {{{"b", "2"}, {"a", "1"}}, "a=1&b=2&"},
        {{{"v", "a b+c&d=e%f"}}, "v=a+b%2Bc%26d%3De%25f&"},
        {{{"v", "line\nnext\r\n\t*-._~!'()/"}}, "v=line%0Anext%0D%0A%09*-._%7E%21%27%28%29%2F&"},
        {{{"v", "ключ €"}}, "v=%D0%BA%D0%BB%D1%8E%D1%87+%E2%82%AC&"},
        {{{"a b", ""}}, "a+b=&"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodeFormBody(c.params), c.body);
}

TEST_F(ApiChannel, SendsTheHeaderBlockInOrderTheAgentAndTheFormDirectlyDespiteProxySettings) {
    TlsTestServer server(testCerts().serverCert, testCerts().serverKey,
                         [](SSL* ssl, const std::string&, const std::atomic<bool>&) {
                             TlsTestServer::respond(ssl, 200, R"({"success":true})");
                         });
    // Proxies that do not exist: a request that used them would fail.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        setenv(name, "http://127.0.0.1:9", 1);
    }
    // The params are given out of order; the body check below expects them sorted.
    Outcome out = runRequest(testConfig(server.host()), {{"key", "Zq7Secret9"}, {"a", "1"}});
    // The proxy variables are unset before any ASSERT can return early, so a failure here does not
    // leave them set for later tests.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);

    // A bare {"success":true} with no res gives one end(200), then success() with an empty
    // description.
    EXPECT_EQ(out.events, (std::vector<std::string>{"end(200)", "success()"}));
    std::string request = server.lastRequest();
    // rfind with position 0 only matches at the start, so this checks the request line is the
    // first line.
    EXPECT_EQ(request.rfind("POST /api/test HTTP/1.1\r\n", 0), 0u) << request;
    size_t first = request.find("\r\nX-Requested-With: XMLHttpRequest\r\n");
    size_t auth = request.find(std::string("\r\nAuthorization: Basic ") + kBasicToken + "\r\n");
    // The search starts after the first match, so finding it proves the extra header was sent
    // twice.
    size_t second = request.find("\r\nX-Requested-With: XMLHttpRequest\r\n", first + 1);
    size_t type = request.find("\r\nContent-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n");
    ASSERT_NE(first, std::string::npos) << request;
    ASSERT_NE(auth, std::string::npos) << request;
    ASSERT_NE(second, std::string::npos) << request;
    ASSERT_NE(type, std::string::npos) << request;
    // Required order: extra header, Authorization, the extra header again, then Content-Type.
    EXPECT_TRUE(first < auth && auth < second && second < type) << request;
    EXPECT_NE(request.find("\r\nUser-Agent: windows app\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("Expect:"), std::string::npos) << request;
    // Everything after the blank line is the body, the sorted form from encodeFormBody.
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), "a=1&key=Zq7Secret9&");

    // The key is masked in the one line that shows the form; the credentials never appear.
    std::string text = log();
    EXPECT_NE(text.find("start http: domain: " + server.host() + ", req: /api/test"), std::string::npos)
        << text;
    // The form appears in the log with the key's value replaced by asterisks; the next three
    // checks require the raw key, the Basic token and the password to be absent everywhere.
    EXPECT_NE(text.find("Api: a=1&key=*****&"), std::string::npos) << text;
    EXPECT_EQ(text.find("Zq7Secret9"), std::string::npos) << text;
    EXPECT_EQ(text.find(kBasicToken), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
}

struct AnswerCase {
    const char* name;
    int status;
    std::string body;
    std::vector<std::string> events;
};

// gtest prints a failing parameter with this; only the name is printed, so the long bodies such as
// the 32-deep nesting are not dumped.
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class ApiAnswers : public ApiChannel, public ::testing::WithParamInterface<AnswerCase> {};

// depth 3 gives "[[[]]]"; DeepUnknownFields uses 32 levels and expects success,
// TooDeepUnknownFields uses 33 and expects the parse error.
std::string nestedArrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

const std::string kParseError = "error(Ошибка парсинга json)";
const std::string kUnknown = "error(Неизвестная ошибка)";

INSTANTIATE_TEST_SUITE_P(
    Shapes, ApiAnswers,
    ::testing::Values(
        AnswerCase{
            "Status500", 500, R"({"success":true})", {"end(500)", "end(500)", "error(Ошибка HTTP запроса)"}},
        AnswerCase{"EmptyBody", 200, "", {"end(200)"}},
        AnswerCase{"NotJson", 200, "<html>oops</html>", {"end(200)", "end(200)", kParseError}},
        AnswerCase{"TruncatedJson", 200, R"({"success":tr)", {"end(200)", "end(200)", kParseError}},
        AnswerCase{"SuccessAsText", 200, R"({"success":"true"})", {"end(200)", "end(200)", kUnknown}},
        AnswerCase{"SuccessZero", 200, R"({"success":0})", {"end(200)", "end(200)", kUnknown}},
        AnswerCase{"SuccessMissing", 200, R"({"code":"x"})", {"end(200)", "end(200)", kUnknown}},
        AnswerCase{"LaterSuccessWins",
                   200,
                   R"({"success":true,"success":false})",
                   {"end(200)", "end(200)", kUnknown}},
        AnswerCase{"TwoErrors",
                   200,
                   R"({"success":true,"code":"invalid_pub_key","errors":["Неверный ключ","second \u00e9"]})",
                   {"end(200)", "end(200)", "error(Неверный ключ)", "end(200)", "error(second é)"}},
        AnswerCase{
            "ErrorsNull", 200, R"({"success":true,"errors":null})", {"end(200)", "end(200)", kParseError}},
        AnswerCase{"ErrorsObject",
                   200,
                   R"({"success":true,"errors":{"a":"b"}})",
                   {"end(200)", "end(200)", kParseError}},
        AnswerCase{"ErrorsNested",
                   200,
                   R"({"success":true,"errors":[["a"]]})",
                   {"end(200)", "end(200)", kParseError}},
        AnswerCase{"ErrorsEmpty", 200, R"({"success":true,"errors":[]})", {"end(200)", "success()"}},
        // A scalar in "errors" followed by an array is not JSON: the array must not be taken for the value.
        AnswerCase{
            "ErrorsTextThenArray", 200, R"({"errors":"x" ["Err1"]})", {"end(200)", "end(200)", kParseError}},
        AnswerCase{"ErrorsNumberThenArray",
                   200,
                   R"({"success":1 ,"errors":5 []})",
                   {"end(200)", "end(200)", kParseError}},
        AnswerCase{"ResNested",
                   200,
                   R"({"success":true,"res":{"url":{"a":1}}})",
                   {"end(200)", "end(200)", kParseError}},
        AnswerCase{
            "ResArray", 200, R"({"success":true,"res":["rtmp://x"]})", {"end(200)", "end(200)", kParseError}},
        AnswerCase{"ResText", 200, R"({"success":true,"res":"rtmp://x"})", {"end(200)", "success()"}},
        AnswerCase{
            "ResScalars",
            200,
            R"({"success":1,"res":{"url":"rtmp://h/a\/b","n":12,"t":true,"z":null,"url":"rtmp://h/k"}})",
            {"end(200)", "success(n=12;t=true;url=rtmp://h/k;z=null;)"}},
        AnswerCase{"DeepUnknownFields",
                   200,
                   R"({"x":)" + nestedArrays(32) +
                       R"(,"y":{"a":[{"b":{"c":[1,2,{"d":null}]}}]},"success":true,"res":{"url":"u"}})",
                   {"end(200)", "success(url=u;)"}},
        AnswerCase{"TooDeepUnknownFields",
                   200,
                   R"({"x":)" + nestedArrays(33) + R"(,"success":true})",
                   {"end(200)", "end(200)", kParseError}}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// In the expected events, one end(status) always comes first. A success follows it directly, while
// each error is preceded by its own further end, so TwoErrors reads end, end, error, end, error.
// EmptyBody gets only the first end, with neither success nor error.
TEST_P(ApiAnswers, CallbacksFollowTheAnswer) {
    const AnswerCase& c = GetParam();
    TlsTestServer server(testCerts().serverCert, testCerts().serverKey,
                         [&](SSL* ssl, const std::string&, const std::atomic<bool>&) {
                             TlsTestServer::respond(ssl, c.status, c.body);
                         });
    Outcome out = runRequest(testConfig(server.host()));
    EXPECT_EQ(out.events, c.events);
    // The status and raw body are kept on the object whatever the outcome, including the failing
    // shapes.
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.body);
    std::string text = log();
    EXPECT_NE(text.find("response with code=" + std::to_string(c.status)), std::string::npos) << text;
    // Status500 is the only non-200 case, which is why the expected log line can spell out 500.
    if (c.status != 200) {
        EXPECT_NE(text.find("response status: 500 <> 200 \n"), std::string::npos) << text;
    }
    // Every case that ends in the parse-error message must also have logged the parser's own
    // complaint.
    if (c.events.back() == kParseError) {
        EXPECT_NE(text.find("parse json error: "), std::string::npos) << text;
    }
}

TEST_F(ApiChannel, ASilentServerEndsInTheSendingFailureAfterTheTimeOut) {
    // Polls every 20 ms until the server stops, so the handler keeps the connection open without
    // writing anything.
    auto waitForStop = [](const std::atomic<bool>& stopping) {
        while (!stopping)
            usleep(20000);
    };
    struct Case {
        const char* name;
        bool handshake;
        TlsTestServer::Behaviour behaviour;
    } cases[] = {
        {"no answer to the request", true,
         [&](SSL*, const std::string&, const std::atomic<bool>& stopping) { waitForStop(stopping); }},
        {"no TLS handshake", false, {}},
        {"answer stops halfway", true,
         [&](SSL* ssl, const std::string&, const std::atomic<bool>& stopping) {
             // Content-Length promises 100 bytes, but only a fragment is sent before the handler
             // goes silent.
             TlsTestServer::writeAll(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"success\":true,");
             waitForStop(stopping);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server(testCerts().serverCert, testCerts().serverKey, c.behaviour, c.handshake);
        // Both variables are set before any Api exists; the block below checks the constructor
        // read each as one second.
        setenv(kEnvConnectTimeout, "1", 1);
        setenv(kEnvTransferTimeout, "1", 1);
        AppConfig config = testConfig(server.host());
        Outcome out;
        {
            Api api(config);
            EXPECT_EQ(api.connectTimeout, std::chrono::seconds(1));
            EXPECT_EQ(api.transferTimeout, std::chrono::seconds(1));
        }
        // runRequest builds its own Api while the variables are still set, and also passes 1 s
        // explicitly as the transfer time-out.
        out = runRequest(config, {{"key", "k"}}, std::chrono::seconds(1));
        unsetenv(kEnvConnectTimeout);
        unsetenv(kEnvTransferTimeout);
        // Status 0 in end(0) means no HTTP status was received; all three silences end in the same
        // request-error message.
        EXPECT_EQ(out.events, (std::vector<std::string>{"end(0)", "error(Ошибка запроса)"}));
        EXPECT_NE(log().find("error http req: error: '"), std::string::npos);
    }
    // With the variables unset, a new Api falls back to the default constants.
    Api defaults(testConfig("localhost"));
    EXPECT_EQ(defaults.connectTimeout, std::chrono::seconds(kDefaultConnectTimeoutSeconds));
    EXPECT_EQ(defaults.transferTimeout, std::chrono::seconds(kDefaultTransferTimeoutSeconds));
}

TEST_F(ApiChannel, AnAnswerOfFiftyMegabytesIsCutAtTheCapAndFailsToDecode) {
    // 50 MiB is announced in Content-Length and streamed as 64 KiB runs of 'a' inside a JSON
    // string.
    constexpr size_t kFifty = 50u * 1024 * 1024;
    std::atomic<size_t> sent{0};
    TlsTestServer server(testCerts().serverCert, testCerts().serverKey,
                         [&](SSL* ssl, const std::string&, const std::atomic<bool>&) {
                             std::string head =
                                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(kFifty) + "\r\n\r\n{\"success\":true,\"pad\":\"";
                             if (!TlsTestServer::writeAll(ssl, head))
                                 return;
                             std::string chunk(64 * 1024, 'a');
                             // Counting starts at the head's size, so head plus chunks come to
                             // about kFifty bytes in all.
                             for (size_t done = head.size(); done < kFifty; done += chunk.size()) {
                                 if (!TlsTestServer::writeAll(ssl, chunk))
                                     return;
                                 // Only counts chunks whose write succeeded; the EXPECT_LT below
                                 // needs writes to start failing before the whole length was sent,
                                 // which happens only if the client stopped taking data.
                                 sent += chunk.size();
                             }
                         });
    Outcome out = runRequest(testConfig(server.host()));
    EXPECT_EQ(out.events, (std::vector<std::string>{"end(200)", "end(200)", kParseError}));
    // The kept body must stop at the cap but still hold more than half of it, so the client did
    // read up to the limit.
    EXPECT_LE(out.body.size(), kMaxAnswerBytes);
    EXPECT_GT(out.body.size(), kMaxAnswerBytes / 2);
    EXPECT_LT(sent.load(), kFifty);
    EXPECT_NE(log().find("error http read: 'the answer is longer than"), std::string::npos);
}

TEST_F(ApiChannel, AnAnswerCutOffByTheServerIsDecodedAsFarAsItCame) {
    struct Case {
        const char* sent;
        std::vector<std::string> events;
    } cases[] = {
        {R"({"success":true,"res":{"url":"rtmp://h/)", {"end(200)", "end(200)", kParseError}},
        {R"({"success":true,"res":{"url":"rtmp://h/k"}})", {"end(200)", "success(url=rtmp://h/k;)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        TlsTestServer server(testCerts().serverCert, testCerts().serverKey,
                             [&](SSL* ssl, const std::string&, const std::atomic<bool>&) {
                                 // Content-Length says 500 but fewer bytes follow and the handler
                                 // returns, so the answer stops short.
                                 TlsTestServer::writeAll(
                                     ssl,
                                     std::string("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n") + c.sent);
                             });
        Outcome out = runRequest(testConfig(server.host()));
        EXPECT_EQ(out.events, c.events);
        // Whatever arrived is kept as the body; a complete JSON object decodes to success even
        // though the read ended early.
        EXPECT_EQ(out.body, c.sent);
    }
    // Both cases log the read error, including the one that still ends in success.
    EXPECT_NE(log().find("error http read: '"), std::string::npos);
}

TEST_F(ApiChannel, PeersThatCannotBeReachedOrTrustedEndInTheSendingFailure) {
    TlsTestServer untrusted(testCerts().otherServerCert, testCerts().otherServerKey,
                            [](SSL* ssl, const std::string&, const std::atomic<bool>&) {
                                TlsTestServer::respond(ssl, 200, R"({"success":true})");
                            });
    TlsTestServer otherAddress(
        testCerts().serverCert, testCerts().serverKey,
        [](SSL* ssl, const std::string&, const std::atomic<bool>&) {
            TlsTestServer::respond(ssl, 200, R"({"success":true})");
        },
        true, "127.0.0.2");
    int closedPort = 0;
    {
        TlsTestServer gone(testCerts().serverCert, testCerts().serverKey,
                           [](SSL*, const std::string&, const std::atomic<bool>&) {});
        // The port is taken while gone is alive; leaving the block destroys it, so nothing listens
        // there any more.
        closedPort = gone.port();
    }
    TlsTestServer ours(testCerts().serverCert, testCerts().serverKey,
                       [](SSL* ssl, const std::string&, const std::atomic<bool>&) {
                           TlsTestServer::respond(ssl, 200, R"({"success":true})");
                       });
    AppConfig systemCasOnly = testConfig(ours.host());
    // With the test CA cleared, only the system CAs are used, and the test server's certificate is
    // expected to fail against them.
    systemCasOnly.caFile.clear();
    struct Case {
        const char* name;
        AppConfig config;
    } cases[] = {
        {"certificate from an unknown CA", testConfig(untrusted.host())},
        {"own CA not configured", systemCasOnly},
        {"nothing listening", testConfig("localhost:" + std::to_string(closedPort))},
        {"address not in the certificate", testConfig(otherAddress.address())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = runRequest(c.config);
        EXPECT_EQ(out.events, (std::vector<std::string>{"end(0)", "error(Ошибка запроса)"}));
    }
    // The three servers that were reached never saw a request, so each connection ended before any
    // request bytes were sent.
    EXPECT_EQ(untrusted.lastRequest(), "");
    EXPECT_EQ(ours.lastRequest(), "");
    EXPECT_EQ(otherAddress.lastRequest(), "");
    EXPECT_NE(log().find("error http req: error: '"), std::string::npos);
}

TEST_F(ApiChannel, ASecondRequestOnOneObjectThrowsAndLeavesTheFirstAlone) {
    TlsTestServer server(testCerts().serverCert, testCerts().serverKey,
                         [](SSL* ssl, const std::string&, const std::atomic<bool>&) {
                             TlsTestServer::respond(ssl, 200, R"({"success":true,"res":{"url":"u"}})");
                         });
    std::vector<std::string> events;
    Api api(testConfig(server.host()));
    api.onEnd = [&](int32_t status) { events.push_back("end(" + std::to_string(status) + ")"); };
    api.onSuccess = [&](Api::Desc d) { events.push_back("success(" + describe(d) + ")"); };
    // The first request is started but not waited for, so the second call overlaps it.
    api.request("/api/test", {{"key", "k"}});
    try {
        api.request("/api/test", {{"key", "k"}});
        ADD_FAILURE() << "the second request did not throw";
    } catch (const std::logic_error& e) {
        // The second call throws std::logic_error at once, and the first request still completes
        // with its own callbacks below.
        EXPECT_STREQ(e.what(), "Использовать запрос можно только 1 раз");
    }
    api.waitForEnd();
    EXPECT_EQ(events, (std::vector<std::string>{"end(200)", "success(url=u;)"}));
}

// A host with a path, query or user part, and a path that lacks the leading slash or holds a
// space, are refused before connecting. Neither onEnd nor onError runs, waitForEnd still returns,
// and only a log line marks the refusal.
TEST_F(ApiChannel, SetUpFailuresAreLoggedWithoutCallbacks) {
    struct Case {
        const char* host;
        const char* path;
        const char* line;
    } cases[] = {
        {"evil.example/x?y=", "/api/test", "error InternetConnect: invalid host"},
        {"user@localhost", "/api/test", "error InternetConnect: invalid host"},
        {"localhost", "api/test", "error hHttpRequest: invalid path"},
        {"localhost", "/api/a b", "error hHttpRequest: invalid path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + std::string(" ") + c.path);
        int calls = 0;
        Api api(testConfig(c.host));
        api.onEnd = [&](int32_t) { ++calls; };
        api.onError = [&](std::wstring) { ++calls; };
        api.request(c.path, {});
        api.waitForEnd();
        EXPECT_EQ(calls, 0);
        EXPECT_NE(log().find(c.line), std::string::npos);
    }
}

TEST_F(ApiChannel, TheServiceOperationsNeverLeaveTheLoadingWindowUp) {
    struct Case {
        const char* name;
        void (*operation)();
        // With a real host here, the server started for the case is not used.
        const char* host;  // nullptr: the test server
        int status;
        std::string body;
        std::vector<std::string> events;
    } cases[] = {
        {"publish, empty answer",
         sendPublish,
         nullptr,
         200,
         "",
         {"showLoading(1)", "setRunning(1)", "setRunning(0)", "showLoading(0)",
          "showWarning(Неизвестная ошибка)"}},
        {"publish, success without url",
         sendPublish,
         nullptr,
         200,
         R"({"success":true})",
         {"showLoading(1)", "setRunning(1)", "setRunning(0)", "showLoading(0)",
          "showWarning(Ошибка запуска трансляции)"}},
        {"publish, success with an address that is not rtmp",
         sendPublish,
         nullptr,
         200,
         R"({"success":true,"res":{"url":"http://127.0.0.1/live/key"}})",
         {"showLoading(1)", "setRunning(1)", "setRunning(0)", "showLoading(0)",
          "showWarning(Ошибка запуска трансляции)"}},
        {"publish, bad host setting",
         sendPublish,
         "service.example/x",
         0,
         "",
         {"showLoading(1)", "setRunning(1)", "showLoading(0)", "setRunning(0)",
          "showWarning(Ошибка запроса)"}},
        {"report, HTTP error",
         sendReport,
         nullptr,
         503,
         "busy",
         {"showLoading(1)", "showLoading(0)", "showLoading(0)", "showWarning(Ошибка HTTP запроса)"}},
        {"report, bad host setting",
         sendReport,
         "service.example/x",
         0,
         "",
         {"showLoading(1)", "showLoading(0)", "showWarning(Ошибка запроса)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server(testCerts().serverCert, testCerts().serverKey,
                             [&](SSL* ssl, const std::string&, const std::atomic<bool>&) {
                                 TlsTestServer::respond(ssl, c.status, c.body);
                             });
        // Replaces the shared application config that the service operations read; pubKey is set
        // because they take it from the config.
        updateAppConfig([&](AppConfig& config) {
            config = testConfig(c.host ? c.host : server.host());
            config.pubKey = "key12345";
        });
        // Clears the recorded UI calls so each case compares only its own.
        recorder::clear();
        c.operation();
        // The operations finish on their own, so the test waits for the last expected call before
        // comparing the whole sequence.
        EXPECT_TRUE(recorder::waitFor(c.events.back()));
        // In every case showLoading(0) is recorded before the warning; for a bad host it comes
        // before setRunning(0), and an HTTP error in the report records it twice.
        EXPECT_EQ(recorder::events(), c.events);
    }
}

// Hostile services: every answer a broken or malicious server can give ends within the request's bounds
// in one outcome the user understands, with at most a few boxes to close.
TEST_F(ApiChannel, HostileServicesEndInBoundedTimeWithOneClearOutcome) {
    const std::string failed = "error(Ошибка запроса)";
    auto trickle = [](SSL* ssl, const std::string& head, const std::string& piece,
                      const std::atomic<bool>& stopping) {
        // Sends the header, then one piece every 200 ms until 150 pieces are sent or the server is
        // stopping.
        if (!TlsTestServer::writeAll(ssl, head))
            return;
        // 150 pieces at 200 ms: 30 s of a server that never falls silent long enough to time out.
        for (int i = 0; i < 150 && !stopping; ++i) {
            if (!TlsTestServer::writeAll(ssl, piece))
                return;
            usleep(200000);
        }
    };
    std::string manyErrors = R"({"success":false,"errors":[)";
    for (int i = 0; i < 200000; ++i)
        manyErrors += (i ? ",\"e" : "\"e") + std::to_string(i) + "\"";
    manyErrors += "]}";
    // A million opening and a million closing brackets inside one field.
    const std::string deep = R"({"x":)" + std::string(1000000, '[') + std::string(1000000, ']') + "}";

    struct Case {
        const char* name;
        TlsTestServer::Behaviour behaviour;
        std::vector<std::string> events;
        const char* logged;
    } cases[] = {
        {"a body trickled past the request's deadline",
         [&](SSL* ssl, const std::string&, const std::atomic<bool>& stopping) {
             // One byte arrives every 200 ms against a Content-Length of 1000, so the transfer is
             // never idle; only the 2 s request time-out set below ends it.
             trickle(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "{", stopping);
         },
         {"end(0)", failed},
         "error http req: error: 'Operation timed out"},
        {"chunks trickled past the request's deadline",
         [&](SSL* ssl, const std::string&, const std::atomic<bool>& stopping) {
             // Each chunk "1\r\n{\r\n" carries one byte.
             trickle(ssl, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\n{\r\n", stopping);
         },
         {"end(0)", failed},
         "error http req: error: 'Operation timed out"},
        {"endless chunks",
         [](SSL* ssl, const std::string&, const std::atomic<bool>& stopping) {
             if (!TlsTestServer::writeAll(ssl, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))
                 return;
             // Hex 400 is 1024, matching the 1024-byte payload, so every chunk is well formed and
             // only the answer cap ends the read.
             std::string chunk = "400\r\n" + std::string(1024, 'a') + "\r\n";
             while (!stopping && TlsTestServer::writeAll(ssl, chunk)) {
             }
         },
         {"end(200)", "end(200)", kParseError},
         "error http read: 'the answer is longer than"},
        {"a header line of 1 MB",
         [](SSL* ssl, const std::string&, const std::atomic<bool>&) {
             // 1 << 20 is 1,048,576 bytes in a single header line.
             TlsTestServer::writeAll(ssl, "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'a') +
                                              "\r\nContent-Length: 16\r\n\r\n{\"success\":true}");
         },
         {"end(0)", failed},
         "error http req: error: '"},
        {"a header block of 20 MB",
         [](SSL* ssl, const std::string&, const std::atomic<bool>&) {
             if (!TlsTestServer::writeAll(ssl, "HTTP/1.1 200 OK\r\n"))
                 return;
             // Each line is about 1 KB and each block holds 1000 lines, about 1 MB, so 20 blocks
             // give about 20 MB of headers.
             const std::string line = "X-Pad: " + std::string(1000, 'a') + "\r\n";
             std::string block;
             for (int i = 0; i < 1000; ++i)
                 block += line;
             for (int i = 0; i < 20; ++i) {
                 if (!TlsTestServer::writeAll(ssl, block))
                     return;
             }
             TlsTestServer::writeAll(ssl, "Content-Length: 16\r\n\r\n{\"success\":true}");
         },
         {"end(0)", failed},
         "error http req: error: '"},
        {"200,000 errors",
         [&](SSL* ssl, const std::string&, const std::atomic<bool>&) {
             TlsTestServer::respond(ssl, 200, manyErrors);
         },
         {"end(200)", "end(200)", "error(e0)", "end(200)", "error(e1)", "end(200)", "error(e2)"},
         "api errors: 200000, the first 3 shown"},
        {"nesting a million deep",
         [&](SSL* ssl, const std::string&, const std::atomic<bool>&) {
             TlsTestServer::respond(ssl, 200, deep);
         },
         {"end(200)", "end(200)", kParseError},
         "parse json error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server(testCerts().serverCert, testCerts().serverKey, c.behaviour);
        // Set before Api is built; the block below checks the constructor read it as 2 s.
        setenv(kEnvRequestTimeout, "2", 1);
        AppConfig config = testConfig(server.host());
        Outcome out;
        {
            Api api(config);
            EXPECT_EQ(api.requestTimeout, std::chrono::seconds(2));
        }
        out = runRequest(config);
        unsetenv(kEnvRequestTimeout);
        EXPECT_EQ(out.events, c.events);
        std::string text = log();
        EXPECT_NE(text.find(c.logged), std::string::npos) << text.substr(0, 4000);
        // When desc keeps more errors than are shown, the log must hold exactly kMaxShownErrors
        // "api error: " lines.
        if (out.desc.errors.size() > kMaxShownErrors) {
            size_t lines = 0;
            for (size_t at = text.find("api error: "); at != std::string::npos;
                 at = text.find("api error: ", at + 1))
                ++lines;
            EXPECT_EQ(lines, kMaxShownErrors);
        }
    }
    // With the variable unset, a new Api takes kDefaultRequestTimeoutSeconds.
    Api defaults(testConfig("localhost"));
    EXPECT_EQ(defaults.requestTimeout, std::chrono::seconds(kDefaultRequestTimeoutSeconds));
}

// The stream name of the address the service hands out publishes as the performer: it is masked before
// the answer is logged, also when the answer breaks off after it.
TEST_F(ApiChannel, AStreamNameHandedOutNeverReachesTheLog) {
    struct Case {
        const char* body;
        const char* name;
    } cases[] = {
        {R"({"success":true,"res":{"url":"rtmp://127.0.0.1/live/Qw7StreamName"}})", "Qw7StreamName"},
        {R"({"success":true,"res":{"url":"rtmp://127.0.0.1/live/Cut9StreamName"},"x":)", "Cut9StreamName"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        TlsTestServer server(testCerts().serverCert, testCerts().serverKey,
                             [&](SSL* ssl, const std::string&, const std::atomic<bool>&) {
                                 TlsTestServer::respond(ssl, 200, c.body);
                             });
        // The key value is one of the values the log masks.
        runRequest(testConfig(server.host()), {{"key", "key12345"}});
        // The name is written through the logger after the request has ended, yet the next check
        // requires it absent, so the masking also covers later log lines, not only the logged
        // answer.
        WRITE_LOG(LOG_INFO, "later: %s", c.name);
        std::string text = log();
        EXPECT_EQ(text.find(c.name), std::string::npos) << text;
        EXPECT_NE(text.find("response: '"), std::string::npos) << text;
        // The answer is still logged, with the name after "live/" replaced by asterisks.
        EXPECT_NE(text.find("live/*****"), std::string::npos) << text;
    }
}
