// SPDX-License-Identifier: GPL-3.0-or-later
// The raw OpenSSL test server: one connection at a time, one request per connection.
#include "tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {
// Removes a certificate folder this program made when the program ends.
struct OwnCertsFolder {
    // Stays empty when the shared certificates are used, so nothing is removed in that case.
    std::string path;
    ~OwnCertsFolder() {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
} g_ownCertsFolder;
}  // namespace

const TestCerts& testCerts() {
    // A function-local static, so the certificates are made once, on the first call, and every
    // later call returns the same set.
    static const TestCerts certs = [] {
        // A client that hangs up makes our writes fail, not the test program die.
        signal(SIGPIPE, SIG_IGN);
        TestCerts c;
        // The demo service's script makes a set for the run; otherwise each test program makes its own.
        const char* shared = getenv("CASTORA_TEST_CERTS_DIR");
        // The shared folder is used only if it already holds other-server.key; otherwise this
        // program makes a fresh set.
        if (shared && std::filesystem::exists(std::string(shared) + "/other-server.key")) {
            c.dir = shared;
        } else {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "castora-api-certs.XXXXXX").string();
            if (!mkdtemp(pattern.data()))
                throw std::runtime_error("mkdtemp failed");
            c.dir = pattern;
            // The path is recorded so the folder is deleted when the program ends.
            g_ownCertsFolder.path = pattern;
            std::string command =
                std::string(CASTORA_SOURCE_DIR) + "/scripts/make-test-certs '" + c.dir + "'";
            // Any non-zero status throws out of the initialiser. The static then stays
            // uninitialised, and the next call tries again.
            if (system(command.c_str()) != 0)
                throw std::runtime_error("scripts/make-test-certs failed (openssl)");
        }
        c.ca = c.dir + "/ca.pem";
        c.serverCert = c.dir + "/server.pem";
        c.serverKey = c.dir + "/server.key";
        c.otherServerCert = c.dir + "/other-server.pem";
        c.otherServerKey = c.dir + "/other-server.key";
        return c;
    }();
    return certs;
}

TlsTestServer::TlsTestServer(const std::string& certFile, const std::string& keyFile, Behaviour behaviour,
                             bool handshake, const char* address)
    : behaviour_(std::move(behaviour)), handshake_(handshake), address_(address) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // Loading a chain file also accepts intermediate certificates placed after the server's own.
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("test server: cannot load " + certFile);
    }
    // The address is zero-initialised, so the port is 0 and the system picks a free one, which
    // getsockname then reads back.
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 8) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("test server: cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    // The serving thread starts last, after every member it uses has been set.
    thread_ = std::thread([this] { serve(); });
}

TlsTestServer::~TlsTestServer() {
    // Setting stopping_ ends serve's poll loop within about 50 ms, and also ends a silent
    // handler's wait, before the join; only after that are the socket and the context freed.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    close(listenFd_);
    SSL_CTX_free(ctx_);
}

std::string TlsTestServer::lastRequest() {
    std::lock_guard<std::mutex> lock(requestMutex_);
    return lastRequest_;
}

bool TlsTestServer::writeAll(SSL* ssl, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // SSL_write may write fewer bytes than asked, so the loop repeats until all bytes are sent
        // or a write fails, e.g. after the client has hung up.
        int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void TlsTestServer::respond(SSL* ssl, int status, const std::string& body) {
    // Connection: close and an exact Content-Length tell the client where the body ends; the
    // result of the write is ignored.
    writeAll(ssl, "HTTP/1.1 " + std::to_string(status) +
                      " Test\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
}

void TlsTestServer::serve() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms poll lets the loop notice stopping_ even when no client connects.
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Connections are handled one at a time on this thread; others wait in the listen backlog
        // of 8.
        handle(fd);
        close(fd);
    }
}

void TlsTestServer::handle(int fd) {
    // Without a handshake, the accepted connection is held open and never read until teardown, so
    // the client sees a server that never answers.
    if (!handshake_) {
        while (!stopping_)
            usleep(20000);
        return;
    }
    timeval tv{5, 0};
    // The 5 s receive timeout ends SSL_accept or SSL_read on a stalled client instead of blocking
    // forever.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    std::string request;
    size_t headerEnd = std::string::npos;
    size_t contentLength = 0;
    char buf[16384];
    for (;;) {
        // Reading stops once the headers and Content-Length body bytes have arrived. E.g. if the
        // blank line starts at 100 and the length is 20, 100 + 4 + 20 = 124 bytes are needed.
        if (headerEnd != std::string::npos && request.size() >= headerEnd + 4 + contentLength)
            break;
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
            break;
        request.append(buf, static_cast<size_t>(n));
        // The header end is searched for only until found. Content-Length is read only when it
        // lies inside the headers, with this exact spelling, and stays 0 otherwise.
        if (headerEnd == std::string::npos && (headerEnd = request.find("\r\n\r\n")) != std::string::npos) {
            size_t at = request.find("Content-Length: ");
            if (at != std::string::npos && at < headerEnd)
                contentLength = strtoul(request.c_str() + at + 16, nullptr, 10);
        }
    }
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        lastRequest_ = request;
    }
    // lastRequest_ is stored before behaviour_ runs, so a test that calls lastRequest while the
    // answer is being written already sees this request.
    behaviour_(ssl, request, stopping_);
    SSL_shutdown(ssl);
    SSL_free(ssl);
}
