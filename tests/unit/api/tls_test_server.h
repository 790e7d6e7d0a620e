// SPDX-License-Identifier: GPL-3.0-or-later
// A deliberately plain HTTPS server on loopback for the request channel's tests: it reads one request
// per connection as raw bytes and lets the test decide what, if anything, goes back.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// The test certificates (scripts/make-test-certs), made once per test program in a temporary folder.
struct TestCerts {
    std::string dir, ca, serverCert, serverKey, otherServerCert, otherServerKey;
};
const TestCerts& testCerts();

class TlsTestServer {
public:
    // Answers one request; `stopping` turns true when the server is being torn down.
    using Behaviour =
        std::function<void(SSL* ssl, const std::string& request, const std::atomic<bool>& stopping)>;

    // With handshake false the server accepts TCP connections and then stays silent. `address` is a
    // loopback address in dotted form.
    TlsTestServer(const std::string& certFile, const std::string& keyFile, Behaviour behaviour,
                  bool handshake = true, const char* address = "127.0.0.1");
    ~TlsTestServer();

    int port() const { return port_; }
    std::string host() const { return "localhost:" + std::to_string(port_); }
    std::string address() const { return address_ + ":" + std::to_string(port_); }
    // The raw bytes of the last request read (request line, headers, body); empty if none came.
    std::string lastRequest();

    // Writes a whole HTTP/1.1 answer with Content-Length.
    static void respond(SSL* ssl, int status, const std::string& body);
    static bool writeAll(SSL* ssl, const std::string& data);

private:
    void serve();
    void handle(int fd);

    SSL_CTX* ctx_ = nullptr;
    Behaviour behaviour_;
    bool handshake_;
    std::string address_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex requestMutex_;  // guards lastRequest_
    std::string lastRequest_;
    std::thread thread_;
};
