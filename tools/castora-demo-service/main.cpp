// SPDX-License-Identifier: GPL-3.0-or-later
// castora-demo-service: a small HTTPS service with the service's two API endpoints and its two web
// pages, for the demo and for the tests. Keys come from a file, publish addresses from an RTMP base.
//
// Each connection has a thread of its own and carries one request. A connection must deliver its TLS
// handshake and request header within kHeaderSeconds of being accepted and its body within kBodySeconds
// after that; one peer address holds at most kConnectionsPerPeer connections at a time and the service
// at most kConnectionsInAll. So idle or trickling connections cannot keep the others waiting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text.h"

namespace {

// Exit codes: 2 for bad options or missing credentials, 3 for a certificate or key that cannot be
// read or does not load as a TLS pair, 4 when listening or the stop pipe fails, 5 for an unusable
// keys file or reports folder.
constexpr int kExitUsage = 2;
constexpr int kExitCertificate = 3;
constexpr int kExitListen = 4;
constexpr int kExitData = 5;

// Larger request bodies are refused with 413; a report is a log file of a few hundred kilobytes at most.
constexpr size_t kMaxRequestBody = 16 * 1024 * 1024;
// A header whose blank line is not found within about this many bytes, or ends beyond it, is
// answered 431.
constexpr size_t kMaxRequestHeader = 16 * 1024;
// A keys or control file larger than this is not read.
constexpr size_t kMaxListFile = 1024 * 1024;

constexpr int kHeaderSeconds = 10;
constexpr int kBodySeconds = 60;
// Each response, and each 100 Continue, must be fully written within this many seconds, so a
// client that stops reading holds its thread no longer.
constexpr int kWriteSeconds = 10;
constexpr int kConnectionsPerPeer = 16;
constexpr int kConnectionsInAll = 512;

// Read only when no --credentials-file is given.
constexpr const char* kEnvUser = "CASTORA_API_USER";
constexpr const char* kEnvPassword = "CASTORA_API_PASSWORD";

// Filled by parseOptions and loadCredentials before any connection is accepted, then copied into
// DemoService, whose connection threads only read it.
struct Options {
    std::string bind = "127.0.0.1";
    int port = 8443;
    std::string certFile;
    std::string keyFile;
    std::string keysFile;
    // parseOptions strips any trailing '/' from this base.
    std::string rtmpBase = "rtmp://127.0.0.1/live";
    std::string reportsDir;
    std::string credentialsFile;
    std::string controlFile;
    std::string user;
    std::string password;
};

const char* kUsage =
    "usage: castora-demo-service --cert FILE --key FILE --keys FILE --reports DIR\n"
    "                            [--port N] [--bind ADDR] [--rtmp-base URL] [--credentials-file FILE]\n"
    "                            [--control FILE]\n"
    "\n"
    "  --cert FILE              server certificate chain (PEM)\n"
    "  --key FILE               its private key (PEM)\n"
    "  --keys FILE              valid publication keys, one per line (read at every request); a key may\n"
    "                           be followed by the answer its check gets (see below)\n"
    "  --reports DIR            folder where uploaded reports are stored (created if missing)\n"
    "  --port N                 TCP port (default 8443)\n"
    "  --bind ADDR              address to listen on (default 127.0.0.1)\n"
    "  --rtmp-base URL          publish address base; the answer is URL/KEY (default rtmp://127.0.0.1/live)\n"
    "  --credentials-file FILE  first line USER:PASSWORD of the API's Basic credentials\n"
    "  --control FILE           when it exists and names an answer, every key check gets that answer\n"
    "\n"
    "Answers of a key check, for tests of the client: ok (the publish address), refused, nourl (success\n"
    "without an address), badurl (an address that is not RTMP), stall (no answer for 5 s), error (HTTP\n"
    "500), empty (status 200 without a body).\n"
    "\n"
    "Limits: a request body of at most 16 MiB (larger: 413); the TLS handshake and request header within\n"
    "10 s of connecting, the body within 60 s after the header; at most 16 connections at a time from one\n"
    "address and 512 in all (others are closed at once); one request per connection.\n"
    "\n"
    "Without --credentials-file the credentials come from CASTORA_API_USER and CASTORA_API_PASSWORD.\n"
    "They are never taken from the command line, where other users could read them.\n";

// localtime_r because many connection threads log at once; the stamp has 19 characters, well
// inside the 32-byte buffer.
std::string timestampNow() {
    char text[32];
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::mutex g_stderrMutex;  // guards stderr lines from the connection threads

// Holding the mutex over both the print and the flush keeps each line whole when threads log
// together.
void logLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_stderrMutex);
    fprintf(stderr, "%s %s\n", timestampNow().c_str(), text.c_str());
    fflush(stderr);
}

// Compares without an early exit, so the time taken does not tell how much of a guess was right.
bool sameSecret(const std::string& given, const std::string& expected) {
    // An empty expected secret accepts nothing, so empty credentials can never match an empty
    // token.
    if (expected.empty())
        return false;
    // A length mismatch makes the result false from the start, yet the loop still runs over every
    // byte given; the index wraps with modulo, so a longer guess never reads beyond expected.
    // Example: given "abc" against "ab" starts with diff 1 and stays nonzero.
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i)
        diff |= given[i] ^ expected[i % expected.size()];
    return diff == 0;
}

std::string jsonEscape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// Value of one hex digit in either case, or -1, which formDecode takes as "not a percent escape".
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// '+' is a space and %XX a byte; a '%' not followed by two hex digits stays as it is.
std::string formDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // "i + 2 < size" means both digits exist: in "a%41" (size 4) the '%' at index 1 passes 3 < 4
    // and gives 'A', while a trailing "%4" is copied as it stands.
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// application/x-www-form-urlencoded parsing: pairs split at '&', name and value at the first '=',
// then '+' as space and percent-decoding. Later duplicates win.
std::map<std::string, std::string> parseForm(const std::string& body) {
    std::map<std::string, std::string> fields;
    size_t start = 0;
    // The <= lets the last pair, after the final '&' or the whole body when there is none, be
    // read; start then moves past the end and the loop stops. Empty pairs, as in "a=1&&b=2", are
    // skipped.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        std::string pair = body.substr(start, end - start);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            std::string name = pair.substr(0, eq);
            // A pair without '=' gives its name an empty value; "key=a+b&key=c" ends with key =
            // "c".
            std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
            fields[formDecode(name)] = formDecode(value);
        }
        start = end + 1;
    }
    return fields;
}

// Reads a small list file the way the client reads its settings: a regular file only (a FIFO, a device
// or a folder planted at the path could hold or flood the reader), no link followed, at most kMaxListFile
// bytes. False with errno set when the file is missing or refused.
bool readListFile(const std::string& path, std::string& text) {
    text.clear();
    // O_NONBLOCK keeps open from waiting on a FIFO with no writer; O_NOFOLLOW makes a symbolic
    // link as the last path component fail.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    int refused = 0;
    // fstat judges the opened descriptor itself, so type and size are those of the file actually
    // read.
    if (fstat(fd, &st) != 0)
        refused = errno;
    else if (!S_ISREG(st.st_mode))
        refused = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if (static_cast<size_t>(st.st_size) > kMaxListFile)
        refused = EFBIG;
    char chunk[4096];
    while (!refused) {
        // The running size is checked again while reading, because the file may grow after fstat.
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            refused = errno;
        else if (n == 0)
            break;
        else if (text.size() + static_cast<size_t>(n) > kMaxListFile)
            refused = EFBIG;
        else
            text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    // On refusal the partial text is dropped and errno is set again after close, which may change
    // it, so callers can report strerror(errno).
    if (refused) {
        text.clear();
        errno = refused;
        return false;
    }
    return true;
}

// One accepted key and the answer its check gets ("ok" unless the line names another).
struct KeyEntry {
    std::string key;
    std::string answer = "ok";
};

// Appends one entry per line whose first word does not start with '#', skipping blank lines; a
// second word becomes the answer. publish calls it on every request, so edits to the file apply
// without a restart.
bool readKeys(const std::string& path, std::vector<KeyEntry>& keys) {
    std::string text;
    if (!readListFile(path, text))
        return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        KeyEntry entry;
        // When >> succeeds the key is non-empty, so key[0] exists.
        if (!(words >> entry.key) || entry.key[0] == '#')
            continue;
        words >> entry.answer;
        keys.push_back(entry);
    }
    return true;
}

// The first word of the control file; empty when there is none. A control file that is there but cannot
// be read gives "error".
std::string controlAnswer(const std::string& path) {
    // No --control option means no override.
    if (path.empty())
        return "";
    std::string text;
    if (!readListFile(path, text)) {
        // A missing control file is the usual case and also means no override.
        if (errno == ENOENT)
            return "";
        logLine("error: cannot read the control file " + path + ": " + strerror(errno));
        return "error";
    }
    // Only the first whitespace-separated word counts, so "stall\n" gives "stall" and an empty
    // file gives "".
    std::istringstream in(text);
    std::string word;
    in >> word;
    return word;
}

// Seconds the "stall" answer sleeps before replying 503.
constexpr int kStallSeconds = 5;

// Only the first line counts, with a trailing CR dropped, and it is split at the first colon, so
// the password may contain colons: "u:p:q" gives user "u" and password "p:q". A line without a
// colon makes it false.
bool readCredentialsFile(const std::string& path, std::string& user, std::string& password) {
    std::string text;
    if (!readListFile(path, text))
        return false;
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return false;
    user = line.substr(0, colon);
    password = line.substr(colon + 1);
    return true;
}

using Clock = std::chrono::steady_clock;

// One HTTP request as read from a connection.
struct Request {
    std::string method;
    std::string path;
    // A later header of the same name replaces an earlier one.
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // Names are stored lower-cased, so callers look them up in lower case; an absent header gives
    // "".
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// An empty contentType sends no Content-Type line; headers are written before it in the order
// added.
struct Response {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Text for the status line and for plain failure bodies; a status not listed gets "Unknown".
const char* reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

// A TLS connection on a non-blocking socket whose reads and writes wait at most until a deadline.
class TlsConnection {
public:
    // SSL_new can fail; ssl_ then stays null and handshake returns false, so serve gives up
    // without answering.
    TlsConnection(SSL_CTX* context, int fd) : fd_(fd), ssl_(SSL_new(context)) {
        if (ssl_)
            SSL_set_fd(ssl_, fd_);
    }
    // Frees only the TLS state; the socket is closed by the owner once this object is gone.
    ~TlsConnection() {
        if (ssl_)
            SSL_free(ssl_);
    }
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    bool handshake(Clock::time_point deadline) {
        // SSL_accept runs the server side of the handshake, resumed by step each time the
        // non-blocking socket is not ready.
        return ssl_ && step(deadline, [this] { return SSL_accept(ssl_); });
    }

    // Up to `size` bytes; 0 at the end of the stream, -1 on an error or when the deadline passed.
    ssize_t readSome(char* data, size_t size, Clock::time_point deadline) {
        int got = 0;
        bool ended = false;
        bool ok = step(deadline, [&] {
            int n = SSL_read(ssl_, data, static_cast<int>(size));
            // A close_notify from the peer shows as SSL_ERROR_ZERO_RETURN; the lambda reports it
            // as success so step stops, and readSome returns 0 instead of -1.
            if (n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) {
                ended = true;
                return 1;
            }
            got = n;
            return n;
        });
        if (ended)
            return 0;
        return ok ? got : -1;
    }

    // With partial writes enabled in the context, SSL_write may take only part of the data; the
    // loop moves on by what was written until all of it is sent or a step fails.
    bool writeAll(const std::string& data, Clock::time_point deadline) {
        size_t done = 0;
        while (done < data.size()) {
            int written = 0;
            bool ok = step(deadline, [&] {
                written = SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done));
                return written;
            });
            if (!ok)
                return false;
            done += static_cast<size_t>(written);
        }
        return true;
    }

    // A shutdown is tried only after a finished handshake and is bounded by the deadline; its
    // result is not used because the socket is closed next anyway.
    void close(Clock::time_point deadline) {
        if (ssl_ && SSL_is_init_finished(ssl_))
            step(deadline, [this] { return SSL_shutdown(ssl_) == 0 ? 1 : SSL_shutdown(ssl_); });
    }

private:
    // Runs an OpenSSL call until it succeeds, waiting for the socket in between as long as the deadline
    // allows.
    template <typename Call>
    bool step(Clock::time_point deadline, Call call) {
        // The error queue is cleared first so that SSL_get_error judges this call and not an error
        // an earlier call left in the thread's queue.
        for (;;) {
            ERR_clear_error();
            int result = call();
            if (result > 0)
                return true;
            int error = SSL_get_error(ssl_, result);
            short events = 0;
            // Only WANT_READ and WANT_WRITE are retried, by polling for the event OpenSSL asked
            // for; any other error ends the step as a failure.
            if (error == SSL_ERROR_WANT_READ)
                events = POLLIN;
            else if (error == SSL_ERROR_WANT_WRITE)
                events = POLLOUT;
            else
                return false;
            // Rounded up: a wait that ended a fraction of a millisecond early must not count as the
            // deadline passed, or a late request would be answered as malformed instead of too slow.
            const auto now = Clock::now();
            if (now >= deadline)
                return false;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd p{fd_, events, 0};
            // A poll timeout or EINTR just loops: the call is tried again and the deadline checked
            // anew.
            int ready = poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno != EINTR)
                return false;
        }
    }

    int fd_;
    SSL* ssl_;
};

// The cast to unsigned char keeps bytes above 0x7F out of the negative range, for which tolower is
// undefined.
std::string lowerCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Only spaces and tabs are trimmed, at both ends; an all-blank text gives "".
std::string trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// One instance serves every connection thread; its only state that changes is the atomic report
// counter, the rest is fixed in the constructor.
class DemoService {
public:
    // Credentials are compared in encoded form: the token after "Basic " must equal base64Encode
    // of "user:password".
    explicit DemoService(const Options& options)
        : options_(options), expectedToken_(base64Encode(options.user + ":" + options.password)) {}

    // Reads one request from `conn`, answers it and logs one line (form values, which carry the
    // publication key and the report, are never printed).
    void serve(TlsConnection& conn, const std::string& peer, Clock::time_point accepted) {
        // The handshake and the header share one deadline counted from accept, so a slow handshake
        // leaves less time for the header.
        const auto headerDeadline = accepted + std::chrono::seconds(kHeaderSeconds);
        if (!conn.handshake(headerDeadline))
            return;  // a probe, a client that gave up, or one too slow to say hello
        Request req;
        std::string pending;
        int status = readHeader(conn, headerDeadline, req, pending);
        Response res;
        if (status != 0) {
            plainFailure(res, status);
        } else {
            route(conn, req, pending, res);
        }
        // A 408 with no method means the header never arrived whole; the connection is closed with
        // no response and logged with "-" fields.
        if (res.status == 408 && req.method.empty()) {
            conn.close(Clock::now() + std::chrono::seconds(1));
            logLine(peer + " - - 408 (no request within " + std::to_string(kHeaderSeconds) + " s)");
            return;
        }
        // Every other outcome, errors included, gets a response; the log line shows method, path
        // and status, never headers or body.
        send(conn, res);
        logLine(peer + " " + (req.method.empty() ? "-" : req.method) + " " +
                (req.path.empty() ? "-" : req.path) + " " + std::to_string(res.status));
    }

private:
    static constexpr const char* kHomePage =
        "<!DOCTYPE html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Castora</title></head>"
        "<body><h1>Castora</h1><p>Демонстрационный сервис трансляций.</p>"
        "<p><a href=\"/start\">Получить ключ публикации</a></p></body></html>\n";
    static constexpr const char* kStartPage =
        "<!DOCTYPE html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Ключ публикации</title>"
        "</head><body><h1>Ключ публикации</h1><p>Ключ выдаёт администратор демонстрационного сервиса.</p>"
        "<p><a href=\"/\">На главную</a></p></body></html>\n";

    // 0 when a whole header was read into `req` (with any body bytes that came with it in `pending`),
    // else the status to answer.
    static int readHeader(TlsConnection& conn, Clock::time_point deadline, Request& req,
                          std::string& pending) {
        std::string data;
        size_t end = std::string::npos;
        char chunk[4096];
        // Reads in 4 KiB chunks until the blank line; the size is checked before each read, so
        // data grows to at most kMaxRequestHeader plus one chunk before 431.
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            if (data.size() > kMaxRequestHeader)
                return 431;
            ssize_t n = conn.readSome(chunk, sizeof chunk, deadline);
            if (n <= 0)
                return Clock::now() >= deadline ? 408 : 400;
            data.append(chunk, static_cast<size_t>(n));
        }
        if (end > kMaxRequestHeader)
            return 431;
        // Bytes after the blank line belong to the body and reach readBody through pending.
        pending = data.substr(end + 4);
        // Keeping the CRLF of the last header line lets every line, the last included, be checked
        // for its trailing CR.
        std::istringstream lines(data.substr(0, end + 2));
        std::string line;
        // The request line must end in CR, so a request using bare LF line ends is refused.
        if (!std::getline(lines, line) || line.empty() || line.back() != '\r')
            return 400;
        line.pop_back();
        std::istringstream first(line);
        std::string target, version;
        // Needs a method, a target and a version starting "HTTP/1."; the target must start with
        // '/', so an absolute URL as target is refused.
        if (!(first >> req.method >> target >> version) || version.rfind("HTTP/1.", 0) != 0 ||
            target.empty() || target[0] != '/')
            return 400;
        // The query is dropped: "/start?x=1" is routed as "/start".
        req.path = target.substr(0, target.find('?'));
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            size_t colon = line.find(':');
            // A header line without a colon, or with an empty name, is malformed.
            if (colon == std::string::npos || colon == 0)
                return 400;
            req.headers[lowerCase(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
        }
        return 0;
    }

    // Checks go in order: known path (404), method (405 with Allow), then for the API the
    // credentials (401) before any body is read, so an unauthorized client's body is never taken
    // in.
    void route(TlsConnection& conn, Request& req, std::string& pending, Response& res) {
        const bool api = req.path == "/api/winAppPublish" || req.path == "/api/winAppReport";
        const bool page = req.path == "/" || req.path == "/start";
        if (!api && !page) {
            plainFailure(res, 404);
            return;
        }
        if (page) {
            if (req.method != "GET") {
                plainFailure(res, 405);
                res.headers.emplace_back("Allow", "GET");
                return;
            }
            res.contentType = "text/html; charset=utf-8";
            res.body = req.path == "/" ? kHomePage : kStartPage;
            return;
        }
        if (req.method != "POST") {
            plainFailure(res, 405);
            res.headers.emplace_back("Allow", "POST");
            return;
        }
        if (!authorized(req)) {
            res.headers.emplace_back("WWW-Authenticate", "Basic realm=\"castora\", charset=\"UTF-8\"");
            failure(res, 401, "unauthorized", "Нет доступа");
            return;
        }
        // On failure readBody has already filled res.
        if (!readBody(conn, req, pending, res))
            return;
        std::map<std::string, std::string> form = parseForm(req.body);
        if (req.path == "/api/winAppPublish")
            publish(form, res);
        else
            report(form, res);
    }

    // Reads the body the header announces. False with `res` set when it is refused or does not arrive.
    static bool readBody(TlsConnection& conn, Request& req, std::string& pending, Response& res) {
        // Any Transfer-Encoding, chunked included, is refused with 411, since bodies are read only
        // by Content-Length.
        if (!req.header("transfer-encoding").empty()) {
            failure(res, 411, "length_required", "Нужна длина запроса");
            return false;
        }
        const std::string lengthText = req.header("content-length");
        char* end = nullptr;
        errno = 0;
        // A missing Content-Length means an empty body. strtoull accepts a sign and wraps "-1"
        // into a huge value, hence the check of the first character; "12abc" fails through *end
        // and an overflow through errno.
        unsigned long long length = lengthText.empty() ? 0 : strtoull(lengthText.c_str(), &end, 10);
        if (!lengthText.empty() && (errno || *end || lengthText[0] == '-' || lengthText[0] == '+')) {
            failure(res, 400, "bad_request", "Неверная длина запроса");
            return false;
        }
        // Checked before any body byte is read, so an oversized upload is refused on its header
        // alone: 16 MiB plus one byte gets 413.
        if (length > kMaxRequestBody) {
            failure(res, 413, "too_large", "Слишком большой запрос");
            return false;
        }
        // The body deadline starts when the header is done, not at accept.
        const auto deadline = Clock::now() + std::chrono::seconds(kBodySeconds);
        // 100 Continue is sent only when no body bytes came along with the header, that is when
        // the client is still waiting for it.
        if (lowerCase(req.header("expect")) == "100-continue" && pending.empty()) {
            if (!conn.writeAll("HTTP/1.1 100 Continue\r\n\r\n",
                               Clock::now() + std::chrono::seconds(kWriteSeconds)))
                return false;
        }
        req.body = std::move(pending);
        char chunk[16384];
        while (req.body.size() < length) {
            ssize_t n = conn.readSome(chunk, sizeof chunk, deadline);
            if (n <= 0) {
                failure(res, Clock::now() >= deadline ? 408 : 400, "bad_request",
                        "Запрос прочитан не полностью");
                return false;
            }
            req.body.append(chunk, static_cast<size_t>(n));
        }
        // Bytes past the announced length are dropped.
        if (req.body.size() > length)
            req.body.resize(length);
        return true;
    }

    static void send(TlsConnection& conn, const Response& res) {
        std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reasonPhrase(res.status) + "\r\n";
        for (const auto& [name, value] : res.headers)
            head += name + ": " + value + "\r\n";
        if (!res.contentType.empty())
            head += "Content-Type: " + res.contentType + "\r\n";
        // Content-Length is always sent, 0 for the empty answer, and every response closes the
        // connection.
        head += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
        const auto deadline = Clock::now() + std::chrono::seconds(kWriteSeconds);
        // The TLS shutdown is tried only when the whole response went out; otherwise the
        // connection is just dropped.
        if (conn.writeAll(head + res.body, deadline))
            conn.close(deadline);
    }

    // The body is the reason phrase: 404 gives "Not Found\n".
    static void plainFailure(Response& res, int status) {
        res.status = status;
        res.contentType = "text/plain; charset=utf-8";
        res.body = std::string(reasonPhrase(status)) + "\n";
    }

    static void answer(Response& res, int status, const std::string& json) {
        res.status = status;
        res.contentType = "application/json; charset=utf-8";
        res.body = json;
    }

    // The body reads {"success":false,"code":CODE,"errors":[MESSAGE]}; only the message is
    // escaped, the code is written as given.
    static void failure(Response& res, int status, const char* code, const std::string& message) {
        answer(res, status,
               std::string("{\"success\":false,\"code\":\"") + code + "\",\"errors\":[\"" +
                   jsonEscape(message) + "\"]}");
    }

    bool authorized(const Request& req) const {
        const std::string header = req.header("authorization");
        // The scheme is matched case-insensitively and extra spaces after it are skipped before
        // the token.
        if (header.size() < 6 || strncasecmp(header.c_str(), "Basic ", 6) != 0)
            return false;
        size_t token = header.find_first_not_of(' ', 6);
        return token != std::string::npos && sameSecret(header.substr(token), expectedToken_);
    }

    void publish(const std::map<std::string, std::string>& form, Response& res) const {
        // Read on every request, so the keys file can change while the service runs.
        std::vector<KeyEntry> keys;
        if (!readKeys(options_.keysFile, keys)) {
            logLine("error: cannot read the keys file " + options_.keysFile + ": " + strerror(errno));
            failure(res, 500, "server_error", "Ошибка сервера");
            return;
        }
        auto it = form.find("key");
        const std::string key = it == form.end() ? "" : it->second;
        std::string mode = "refused";
        // No break: when a key is on several lines, the last line's answer applies; an empty or
        // absent key never matches and stays "refused".
        for (const auto& k : keys) {
            if (!key.empty() && k.key == key)
                mode = k.answer;
        }
        // The control file overrides any per-key answer, for unknown keys too; an unreadable
        // control file forces "error".
        if (std::string forced = controlAnswer(options_.controlFile); !forced.empty())
            mode = forced;
        publishAnswer(mode, key, res);
    }

    void publishAnswer(const std::string& mode, const std::string& key, Response& res) const {
        if (mode == "ok") {
            // A key "abc" with a base ending in "/live" gives a url ending "/live/abc";
            // parseOptions removed trailing slashes from the base, so exactly one slash separates
            // them.
            answer(
                res, 200,
                "{\"success\":true,\"res\":{\"url\":\"" + jsonEscape(options_.rtmpBase + "/" + key) + "\"}}");
        } else if (mode == "nourl") {
            answer(res, 200, "{\"success\":true,\"res\":{}}");
        } else if (mode == "badurl") {
            answer(res, 200,
                   "{\"success\":true,\"res\":{\"url\":\"http://127.0.0.1/live/" + jsonEscape(key) + "\"}}");
        } else if (mode == "stall") {
            // Holds this connection's thread for kStallSeconds; other connections run on threads
            // of their own.
            std::this_thread::sleep_for(std::chrono::seconds(kStallSeconds));
            failure(res, 503, "stalled", "Сервис не ответил вовремя");
        } else if (mode == "error") {
            failure(res, 500, "server_error", "Ошибка сервера");
        } else if (mode == "empty") {
            // Status 200 with no Content-Type and Content-Length 0.
            res.status = 200;
        } else {
            // Any other answer, "refused" included, is a 200 whose JSON reports failure with the
            // invalid-key code.
            failure(res, 200, "invalid_pub_key", "Неверный ключ публикации");
        }
    }

    void report(const std::map<std::string, std::string>& form, Response& res) {
        auto it = form.find("report");
        // A request without a report field stores an empty file.
        const std::string text = it == form.end() ? "" : it->second;
        std::string path;
        if (!storeReport(text, path)) {
            logLine("error: cannot store a report in " + options_.reportsDir + ": " + strerror(errno));
            failure(res, 500, "server_error", "Ошибка сервера");
            return;
        }
        logLine("report stored: " + path + " (" + std::to_string(text.size()) + " bytes)");
        answer(res, 200, "{\"success\":true}");
    }

    // The file name is ours alone (time and a counter); nothing the client sends takes part in a path.
    bool storeReport(const std::string& text, std::string& path) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        // Milliseconds since the epoch plus the counter, as report-<ms>-7.txt; the counter keeps
        // two reports of the same millisecond apart.
        path = options_.reportsDir + "/report-" + std::to_string(ms) + "-" +
               std::to_string(++reportCounter_) + ".txt";
        // O_EXCL refuses an existing name and O_NOFOLLOW a link at it; mode 0600 leaves the file
        // readable by the service's user alone.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const char* p = text.data();
        size_t remaining = text.size();
        while (remaining > 0) {
            ssize_t n = write(fd, p, remaining);
            if (n < 0 && errno == EINTR)
                continue;
            // A write that fails or returns 0 removes the partial file, keeping write's errno for
            // the caller's log line.
            if (n <= 0) {
                int saved = errno;
                close(fd);
                unlink(path.c_str());
                errno = saved;
                return false;
            }
            p += n;
            remaining -= static_cast<size_t>(n);
        }
        // close can report a delayed write error, so its result decides success.
        return close(fd) == 0;
    }

    // reportCounter_ is incremented by report threads at the same time, hence atomic; the other
    // members never change after construction.
    const Options options_;
    const std::string expectedToken_;
    std::atomic<unsigned> reportCounter_{0};
};

// Counts the open connections per peer address and in all.
class ConnectionLimits {
public:
    // Both limits are checked under one lock before either count moves, so a refused connection
    // changes nothing; perPeer_[peer] is reached only when the total has room, and adds a zero
    // entry for a new peer that is then admitted.
    bool admit(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (total_ >= kConnectionsInAll || perPeer_[peer] >= kConnectionsPerPeer)
            return false;
        ++perPeer_[peer];
        ++total_;
        return true;
    }
    // Must follow exactly one successful admit for the same peer; the entry is erased at zero, so
    // the map holds only peers with open connections.
    void release(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--perPeer_[peer] == 0)
            perPeer_.erase(peer);
        --total_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, int> perPeer_;
    int total_ = 0;
};

// Numeric form only, so no name lookup is made per connection; if getnameinfo fails the peer is
// "?", and every such peer shares one limit.
std::string peerAddress(const sockaddr_storage& address) {
    char host[NI_MAXHOST] = "?";
    getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host, nullptr, 0,
                NI_NUMERICHOST);
    return host;
}

// Tries each address getaddrinfo returns until one binds and listens; -1 with the errno of the
// last failure, or EADDRNOTAVAIL when the address does not resolve.
int listenOn(const std::string& bind, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(bind.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        int on = 1;
        // SO_REUSEADDR lets a restarted service bind while old connections on the port are still
        // in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 128) != 0) {
            int err = errno;
            close(fd);
            fd = -1;
            errno = err;
        }
    }
    freeaddrinfo(found);
    return fd;
}

// Every option takes a value; the map ties each text option to its field, and --port alone is
// parsed as a number. A repeated option keeps its last value, and --help prints the usage and
// exits 0 at once.
bool parseOptions(int argc, char** argv, Options& o) {
    std::map<std::string, std::string*> text = {{"--bind", &o.bind},
                                                {"--cert", &o.certFile},
                                                {"--key", &o.keyFile},
                                                {"--keys", &o.keysFile},
                                                {"--rtmp-base", &o.rtmpBase},
                                                {"--reports", &o.reportsDir},
                                                {"--credentials-file", &o.credentialsFile},
                                                {"--control", &o.controlFile}};
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            fputs(kUsage, stdout);
            exit(0);
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "castora-demo-service: %s needs a value\n", name.c_str());
            return false;
        }
        std::string value = argv[++i];
        if (name == "--port") {
            char* end = nullptr;
            long port = strtol(value.c_str(), &end, 10);
            // An empty value, "80x", "0" and "70000" are all refused.
            if (value.empty() || *end || port < 1 || port > 65535) {
                fprintf(stderr, "castora-demo-service: bad port '%s'\n", value.c_str());
                return false;
            }
            o.port = static_cast<int>(port);
        } else if (auto it = text.find(name); it != text.end()) {
            *it->second = value;
        } else {
            fprintf(stderr, "castora-demo-service: unknown option %s\n", name.c_str());
            return false;
        }
    }
    // These four have no defaults and must be given.
    for (auto [name, value] : {std::pair{"--cert", &o.certFile},
                               {"--key", &o.keyFile},
                               {"--keys", &o.keysFile},
                               {"--reports", &o.reportsDir}}) {
        if (value->empty()) {
            fprintf(stderr, "castora-demo-service: %s is required\n", name);
            return false;
        }
    }
    // A base ending in "/live//" becomes one ending in "/live".
    while (!o.rtmpBase.empty() && o.rtmpBase.back() == '/')
        o.rtmpBase.pop_back();
    return true;
}

// A named credentials file is used alone, whatever the environment holds; either way both user and
// password must end up non-empty.
bool loadCredentials(Options& o) {
    if (!o.credentialsFile.empty()) {
        if (!readCredentialsFile(o.credentialsFile, o.user, o.password)) {
            fprintf(stderr, "castora-demo-service: cannot read USER:PASSWORD from %s\n",
                    o.credentialsFile.c_str());
            return false;
        }
    } else {
        const char* user = getenv(kEnvUser);
        const char* password = getenv(kEnvPassword);
        o.user = user ? user : "";
        o.password = password ? password : "";
    }
    if (o.user.empty() || o.password.empty()) {
        fprintf(stderr,
                "castora-demo-service: no API credentials: set %s and %s or give --credentials-file\n",
                kEnvUser, kEnvPassword);
        return false;
    }
    return true;
}

// Lets main name the certificate or key file that fails before TLS loads them; an empty file gives
// false with errno 0, so main prints "empty file" instead of a stale error text.
bool readable(const std::string& path) {
    std::string text;
    if (!readListFile(path, text))
        return false;
    if (text.empty())
        errno = 0;
    return !text.empty();
}

SSL_CTX* makeTlsContext(const Options& options) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context)
        return nullptr;
    // Older protocol versions are refused at the handshake.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Partial writes let writeAll send a long response in pieces, and the moving-buffer mode
    // allows a retried SSL_write to pass a buffer at a different address.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Loads the chain and the key, then checks that they match; any failure frees the context, and
    // main reports the three cases with one message.
    if (SSL_CTX_use_certificate_chain_file(context, options.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Startup order: options, credentials, certificate and key files, keys file, reports folder,
    // then signals, TLS context, listener and stop pipe.
    if (!parseOptions(argc, argv, options)) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    if (!loadCredentials(options))
        return kExitUsage;

    // Only readability and a non-empty file are checked here; whether the two form a TLS pair is
    // checked later by makeTlsContext.
    for (const std::string* file : {&options.certFile, &options.keyFile}) {
        if (!readable(*file)) {
            fprintf(stderr, "castora-demo-service: cannot read %s %s: %s\n",
                    file == &options.certFile ? "certificate" : "private key", file->c_str(),
                    errno ? strerror(errno) : "empty file");
            return kExitCertificate;
        }
    }
    // Read once at startup to check and count the keys; publish reads the file again for each
    // request.
    std::vector<KeyEntry> keys;
    if (!readKeys(options.keysFile, keys)) {
        fprintf(stderr, "castora-demo-service: cannot read the keys file %s: %s\n", options.keysFile.c_str(),
                strerror(errno));
        return kExitData;
    }
    // The result of mkdir is not checked: the stat and access checks decide, so an existing folder
    // is accepted.
    mkdir(options.reportsDir.c_str(), 0700);
    struct stat st {};
    if (stat(options.reportsDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        access(options.reportsDir.c_str(), W_OK) != 0) {
        fprintf(stderr, "castora-demo-service: the reports folder %s is not a writable folder\n",
                options.reportsDir.c_str());
        return kExitData;
    }

    // SIGINT and SIGTERM are taken by one thread that wakes the accept loop; the others never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before any other thread starts, so every later thread inherits the mask and only the
    // stopper's sigwait receives these signals.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Ignored so that writing to a peer that closed fails with EPIPE and ends that connection
    // instead of the process.
    signal(SIGPIPE, SIG_IGN);

    SSL_CTX* tls = makeTlsContext(options);
    if (!tls) {
        fprintf(stderr, "castora-demo-service: the certificate %s and key %s do not load as a TLS pair\n",
                options.certFile.c_str(), options.keyFile.c_str());
        return kExitCertificate;
    }
    int listener = listenOn(options.bind, options.port);
    if (listener < 0) {
        fprintf(stderr, "castora-demo-service: cannot listen on %s:%d: %s\n", options.bind.c_str(),
                options.port, strerror(errno));
        return kExitListen;
    }
    // The stopper writes one byte into this pipe; the accept loop polls its read end together with
    // the listener.
    int stopPipe[2];
    if (pipe2(stopPipe, O_CLOEXEC) != 0) {
        fprintf(stderr, "castora-demo-service: pipe: %s\n", strerror(errno));
        return kExitListen;
    }
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        char byte = 1;
        (void)!write(stopPipe[1], &byte, 1);
    });
    // Detached: once the accept loop ends, main returns and the process exits.
    stopper.detach();

    // Connection threads are detached: what they use lives until the process ends.
    auto& service = *new DemoService(options);
    auto& limits = *new ConnectionLimits;
    logLine("listening on https://" + options.bind + ":" + std::to_string(options.port) + " with " +
            std::to_string(keys.size()) + " keys, reports in " + options.reportsDir);
    // poll waits with no timeout, for a connection or the stop byte.
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // A stop byte ends the loop even when a connection is waiting too; detached connection
        // threads end with the process.
        if (fds[1].revents)
            break;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // SOCK_NONBLOCK is required by TlsConnection, whose waits all go through poll and
        // deadlines.
        int fd =
            accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // With no descriptors left the listener stays readable, so without the pause the loop
            // would spin on failing accepts.
            if (errno == EMFILE || errno == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // The header deadline is counted from this moment.
        const auto accepted = Clock::now();
        std::string peer = peerAddress(address);
        // Over a limit, the socket is closed at once, without TLS or a response.
        if (!limits.admit(peer)) {
            close(fd);
            continue;
        }
        // The service and limits are captured by reference, as they are never freed; the rest is
        // captured by value.
        std::thread([&service, &limits, tls, fd, peer, accepted] {
            {
                // Scoped so that SSL_free runs before close(fd); the peer's slot is released only
                // after the socket is closed.
                TlsConnection conn(tls, fd);
                service.serve(conn, peer, accepted);
            }
            close(fd);
            limits.release(peer);
        }).detach();
    }
    logLine("stopped");
    return 0;
}
