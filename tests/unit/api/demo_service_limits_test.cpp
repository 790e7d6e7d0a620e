// SPDX-License-Identifier: GPL-3.0-or-later
// castora-demo-service under hostile input: a keys file that is a FIFO, bodies over the size limit, idle
// and trickling connections. Each test runs an instance of its own over real TLS on loopback.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The body-size tests send a report of exactly this many bytes and expect 200, and one byte more
// and expect 413.
constexpr size_t kBodyLimit = 16 * 1024 * 1024;
// OneAddressHoldsAtMost16Connections opens 40 connections from one address and expects 40 - 16 =
// 24 of them to be closed by the service.
constexpr int kConnectionsPerPeer = 16;

// status stays 0 when no HTTP response arrived, error is set only when the transfer failed, and
// seconds is the wall time of the whole transfer.
struct Answer {
    long status = 0;
    std::string body;
    std::string error;
    double seconds = 0;
};

// libcurl write callback that appends each received chunk to the std::string passed as WRITEDATA;
// returning fewer bytes than size * count would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Sends `body` zero-filled to `length` bytes after the form prefix (reads it in pieces, as an upload of a
// large report does).
struct Upload {
    std::string prefix;
    size_t length = 0;
    size_t sent = 0;
};

// libcurl read callback that produces the body on demand, so a large upload is never held in
// memory: prefix bytes first, then 'a' filler. For example, prefix "report=" (7 bytes) with length
// 10 yields "report=aaa".
size_t supply(char* buffer, size_t size, size_t count, void* data) {
    auto* upload = static_cast<Upload*>(data);
    // Takes the smaller of the buffer room and the bytes still owed; once sent reaches length this
    // returns 0, which libcurl takes as the end of the upload.
    size_t n = std::min(size * count, upload->length - upload->sent);
    for (size_t i = 0; i < n; ++i) {
        size_t at = upload->sent + i;
        buffer[i] = at < upload->prefix.size() ? upload->prefix[at] : 'a';
    }
    upload->sent += n;
    return n;
}

// Asks the kernel for an unused loopback port by binding to port 0, reads back the assigned
// number, then releases the socket so the service can bind it.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A TCP connection to the service from the loopback address `from` (127.0.0.0/8 all reach loopback).
int connectFrom(const char* from, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    // Binding the local end picks the source address the service sees as the peer; any failure
    // closes the socket and yields -1.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True once the peer has closed `fd` (a read returns end of stream or an error), polling up to `limit`.
bool closedByPeer(int fd, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    // Polls in 50 ms slices until the limit passes; a zero limit ends the loop before any poll and
    // gives false.
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char c;
            // One byte is read without blocking: 0 means end of stream and a negative value an
            // error such as a reset, while a received byte is consumed and polling goes on.
            ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
            if (n <= 0)
                return true;
        }
    }
    return false;
}

// Each test gets a fresh temporary directory, test certificates, a one-key keys file and its own
// forked service, which TearDown stops with SIGTERM and reaps before removing the directory.
class DemoServiceLimits : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "castora-demo-limits.XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so the string then holds the created directory's
        // path.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::string certs = dir_ + "/certs";
        ASSERT_EQ(
            system(
                ("'" CASTORA_SOURCE_DIR "/scripts/make-test-certs' '" + certs + "' >/dev/null 2>&1").c_str()),
            0)
            << "scripts/make-test-certs failed";
        ca_ = certs + "/ca.pem";
        std::ofstream(dir_ + "/keys.txt") << "castor0001\n";
        port_ = freePort();
        // The child gets the credentials that post() sends as basic auth, and its stderr goes to
        // service.log so tests can search the service's messages.
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            setenv("CASTORA_API_USER", "tester", 1);
            setenv("CASTORA_API_PASSWORD", "secret-for-tests", 1);
            int log = open((dir_ + "/service.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 2);
            std::string port = std::to_string(port_);
            execl(CASTORA_DEMO_SERVICE, CASTORA_DEMO_SERVICE, "--port", port.c_str(), "--cert",
                  (certs + "/server.pem").c_str(), "--key", (certs + "/server.key").c_str(), "--keys",
                  (dir_ + "/keys.txt").c_str(), "--reports", (dir_ + "/reports").c_str(), "--rtmp-base",
                  "rtmp://127.0.0.1:1935/live", static_cast<char*>(nullptr));
            // Reached only if execl fails; _exit leaves the parent's copied test-runner state
            // untouched.
            _exit(127);
        }
        // Allows about 5 s (100 tries, 50 ms apart) for the service to accept a TCP connection;
        // the probe is closed at once.
        for (int i = 0; i < 100; ++i) {
            int fd = connectFrom("127.0.0.1", port_);
            if (fd >= 0) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the demo service did not come up:\n" << serviceLog();
    }

    void TearDown() override {
        for (int fd : held_)
            close(fd);
        // pid_ is positive only in the parent after a successful fork, so a failed SetUp does not
        // signal an arbitrary process.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing when the directory is absent.
        fs::remove_all(dir_, ec);
    }

    std::string serviceLog() const {
        std::ifstream in(dir_ + "/service.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // POSTs to `path` over HTTPS from 127.0.0.1 and gives up after `timeout`.
    Answer post(const std::string& path, Upload upload, std::chrono::milliseconds timeout) const {
        // upload is a by-value copy whose address goes to READDATA, so every call starts counting
        // sent bytes from zero.
        Answer answer;
        CURL* curl = curl_easy_init();
        std::string url = "https://localhost:" + std::to_string(port_) + path;
        char error[CURL_ERROR_SIZE] = "";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_.c_str());
        curl_easy_setopt(curl, CURLOPT_USERPWD, "tester:secret-for-tests");
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, supply);
        curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
        // A known size makes libcurl send a Content-Length header instead of chunked encoding.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.length));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        // Keeps libcurl from using signals for its timeout, which would disturb a multithreaded
        // test process.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        auto start = Clock::now();
        CURLcode rc = curl_easy_perform(curl);
        answer.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The detailed error buffer is preferred; curl_easy_strerror gives the generic text when
        // it stayed empty.
        if (rc != CURLE_OK)
            answer.error = error[0] ? error : curl_easy_strerror(rc);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        curl_easy_cleanup(curl);
        return answer;
    }

    // The form body "key=castor0001" is sent with its exact size as length, so supply adds no
    // filler.
    Answer check(const std::string& key, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::string form = "key=" + key;
        return post("/api/winAppPublish", Upload{form, form.size()}, timeout);
    }

    std::string dir_;
    std::string ca_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::vector<int> held_;
};

TEST_F(DemoServiceLimits, AKeysFileThatIsAFifoIsAnsweredAsAnErrorAndTheServiceRecovers) {
    const std::string keys = dir_ + "/keys.txt";
    // Opening a FIFO for reading blocks until a writer appears, and the test never provides one.
    ASSERT_EQ(unlink(keys.c_str()), 0);
    ASSERT_EQ(mkfifo(keys.c_str(), 0600), 0);
    // More checks than the service has threads of any fixed pool: none may stay stuck in the FIFO.
    for (int i = 0; i < 12; ++i) {
        Answer a = check("castor0001");
        ASSERT_EQ(a.status, 500) << "check " << i << ": " << a.error << " " << a.body;
        EXPECT_NE(a.body.find("server_error"), std::string::npos) << a.body;
    }
    EXPECT_NE(serviceLog().find("cannot read the keys file"), std::string::npos) << serviceLog();

    // A regular keys file replaces the FIFO; the expected URL is the --rtmp-base value, a slash
    // and the key.
    ASSERT_EQ(unlink(keys.c_str()), 0);
    std::ofstream(keys) << "castor0001\n";
    Answer a = check("castor0001");
    EXPECT_EQ(a.status, 200) << a.error;
    EXPECT_NE(a.body.find("rtmp://127.0.0.1:1935/live/castor0001"), std::string::npos) << a.body;
}

struct BodyCase {
    const char* name;
    size_t length;
    long status;
};

// Inherits SetUp, so each body size runs against a freshly started service.
class DemoServiceBodies : public DemoServiceLimits, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(DemoServiceBodies, AReportIsStoredUpToTheLimitAndRefusedWith413Beyond) {
    const BodyCase& c = GetParam();
    // FarOver uploads 64 MiB, hence the 60 s timeout.
    Answer a = post("/api/winAppReport", Upload{"report=", c.length}, std::chrono::seconds(60));
    EXPECT_EQ(a.status, c.status) << a.error << " " << a.body;
    if (c.status == 413) {
        EXPECT_NE(a.body.find("too_large"), std::string::npos) << a.body;
    }
}

// Each name becomes the test's suffix, e.g.
// Sizes/DemoServiceBodies.AReportIsStoredUpToTheLimitAndRefusedWith413Beyond/OneByteOver.
INSTANTIATE_TEST_SUITE_P(Sizes, DemoServiceBodies,
                         ::testing::Values(BodyCase{"AtTheLimit", kBodyLimit, 200},
                                           BodyCase{"OneByteOver", kBodyLimit + 1, 413},
                                           BodyCase{"FarOver", 4 * kBodyLimit, 413}),
                         [](const ::testing::TestParamInfo<BodyCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(DemoServiceLimits, AValidCheckIsAnsweredWhile200IdleConnectionsAreOpen) {
    // Each idle connection comes from an address of its own, so none is refused by the per-address bound:
    // all 200 stay open and silent while the check runs.
    for (int i = 0; i < 200; ++i) {
        std::string from = "127.0.1." + std::to_string(i + 1);
        int fd = connectFrom(from.c_str(), port_);
        ASSERT_GE(fd, 0) << "cannot connect from " << from;
        held_.push_back(fd);
    }
    // The client gives up after 20 s; here the check must come back within 2 s.
    Answer a = check("castor0001", std::chrono::seconds(2));
    // The timing is printed so test logs show how close the check came to the 2 s bound.
    printf("valid check answered in %.3f s while %zu idle connections were open\n", a.seconds, held_.size());
    EXPECT_EQ(a.status, 200) << a.error << " after " << a.seconds << " s";
    EXPECT_NE(a.body.find("/live/castor0001"), std::string::npos) << a.body;
    int stillOpen = 0;
    for (int fd : held_)
        stillOpen += closedByPeer(fd, std::chrono::milliseconds(0)) ? 0 : 1;
    EXPECT_EQ(stillOpen, 200) << "the idle connections were dropped, not outlasted";
}

TEST_F(DemoServiceLimits, OneAddressHoldsAtMost16Connections) {
    for (int i = 0; i < 40; ++i) {
        int fd = connectFrom("127.0.2.1", port_);
        ASSERT_GE(fd, 0);
        held_.push_back(fd);
    }
    int closed = 0;
    for (int fd : held_)
        closed += closedByPeer(fd, std::chrono::milliseconds(200)) ? 1 : 0;
    EXPECT_EQ(closed, 40 - kConnectionsPerPeer);
    // Another address is served meanwhile.
    Answer a = check("castor0001");
    EXPECT_EQ(a.status, 200) << a.error;
}

TEST_F(DemoServiceLimits, ARequestHeaderTrickledByteByByteIsCutOffAtTheHeaderDeadline) {
    // Raw OpenSSL is used because each header byte must go out as its own TLS write, which libcurl
    // offers no way to pace.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context, ca_.c_str(), nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    int fd = connectFrom("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    ASSERT_EQ(SSL_connect(ssl), 1) << "TLS handshake with the demo service failed";
    // From here the socket never blocks: a readable socket may carry only the server's session tickets,
    // and a read that waited for more would outlast the test's own bound.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A write after the service closes the socket then fails with EPIPE instead of killing the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    // Any result other than want-read or want-write counts as the connection having ended,
    // including a close notify and a socket error.
    auto ended = [ssl](int result) {
        int error = SSL_get_error(ssl, result);
        return error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
    };
    // One byte every 200 ms: each read arrives in time, the header never ends.
    const std::string header = "POST /api/winAppPublish HTTP/1.1\r\nHost: localhost\r\nX-Padding: ";
    auto start = Clock::now();
    bool cut = false;
    // Stops after 40 s at most; after the real header bytes it keeps sending 'x' so the padding
    // header never terminates.
    for (size_t i = 0; !cut && Clock::now() - start < std::chrono::seconds(40); ++i) {
        char byte = i < header.size() ? header[i] : 'x';
        int written = SSL_write(ssl, &byte, 1);
        if (written <= 0 && ended(written)) {
            cut = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        // The 200 ms poll also paces the writes; when readable, a read either returns a session
        // ticket (want-read, so not cut) or reports the end.
        if (poll(&p, 1, 200) > 0) {
            char c;
            int got = SSL_read(ssl, &c, 1);
            cut = got <= 0 && ended(got);
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    printf("trickling connection cut after %.1f s\n", seconds);
    EXPECT_TRUE(cut) << "the service still read a trickled header after " << seconds << " s";
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(context);
    // The log is written by another process, so the test waits up to 2 s (40 × 50 ms) for a 408
    // line before checking it.
    for (int i = 0; i < 40 && serviceLog().find(" 408") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(serviceLog().find("127.0.0.1 - - 408"), std::string::npos) << serviceLog();
}

}  // namespace
