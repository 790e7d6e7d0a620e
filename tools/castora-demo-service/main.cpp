// castora-demo-service: a small HTTPS service with the service's two API endpoints and its two web
// pages, for the demo and for the tests. Keys come from a file, publish addresses from an RTMP base.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitCertificate = 3;
constexpr int kExitListen = 4;
constexpr int kExitData = 5;

// Larger request bodies are refused with 413; a report is a log file of a few hundred kilobytes at most.
constexpr size_t kMaxRequestBody = 16 * 1024 * 1024;

constexpr const char* kEnvUser = "CASTORA_API_USER";
constexpr const char* kEnvPassword = "CASTORA_API_PASSWORD";

struct Options {
    std::string bind = "127.0.0.1";
    int port = 8443;
    std::string certFile;
    std::string keyFile;
    std::string keysFile;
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
    "Without --credentials-file the credentials come from CASTORA_API_USER and CASTORA_API_PASSWORD.\n"
    "They are never taken from the command line, where other users could read them.\n";

std::string timestampNow() {
    char text[32];
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::mutex g_stderrMutex;  // guards stderr lines from the server's worker threads

void logLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_stderrMutex);
    fprintf(stderr, "%s %s\n", timestampNow().c_str(), text.c_str());
    fflush(stderr);
}

// Compares without an early exit, so the time taken does not tell how much of a guess was right.
bool sameSecret(const std::string& given, const std::string& expected) {
    if (expected.empty())
        return false;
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

// application/x-www-form-urlencoded parsing: pairs split at '&', name and value at the first '=',
// then '+' as space and percent-decoding (by the HTTP library's decoder). Later duplicates win.
std::map<std::string, std::string> parseForm(const std::string& body) {
    std::map<std::string, std::string> fields;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        std::string pair = body.substr(start, end - start);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            std::string name = pair.substr(0, eq);
            std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
            fields[httplib::detail::decode_url(name, true)] = httplib::detail::decode_url(value, true);
        }
        start = end + 1;
    }
    return fields;
}

// One accepted key and the answer its check gets ("ok" unless the line names another).
struct KeyEntry {
    std::string key;
    std::string answer = "ok";
};

bool readKeys(const std::string& path, std::vector<KeyEntry>& keys) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        KeyEntry entry;
        if (!(words >> entry.key) || entry.key[0] == '#')
            continue;
        words >> entry.answer;
        keys.push_back(entry);
    }
    return true;
}

// The first word of the control file, or empty when there is none.
std::string controlAnswer(const std::string& path) {
    if (path.empty())
        return "";
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

constexpr int kStallSeconds = 5;

bool readCredentialsFile(const std::string& path, std::string& user, std::string& password) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return false;
    user = line.substr(0, colon);
    password = line.substr(colon + 1);
    return true;
}

class DemoService {
public:
    explicit DemoService(const Options& options)
        : options_(options), expectedToken_(base64Encode(options.user + ":" + options.password)) {}

    void install(httplib::Server& server) {
        server.Get("/", [](const httplib::Request&, httplib::Response& res) { page(res, kHomePage); });
        server.Get("/start", [](const httplib::Request&, httplib::Response& res) { page(res, kStartPage); });
        server.Post("/api/winAppPublish", [this](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& r) {
            std::map<std::string, std::string> form;
            if (!authorizedForm(req, res, r, form))
                return;
            publish(form, res);
        });
        server.Post("/api/winAppReport", [this](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& r) {
            std::map<std::string, std::string> form;
            if (!authorizedForm(req, res, r, form))
                return;
            report(form, res);
        });
        // One line per request; form values (the publication key, the report) are never printed.
        server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            if (req.method.empty())
                return;  // a connection probe that sent no request
            logLine(req.remote_addr + " " + req.method + " " + req.path + " " + std::to_string(res.status));
        });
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

    static void page(httplib::Response& res, const char* html) {
        res.set_content(html, "text/html; charset=utf-8");
    }

    static void answer(httplib::Response& res, int status, const std::string& json) {
        res.status = status;
        res.set_content(json, "application/json; charset=utf-8");
    }

    static void failure(httplib::Response& res, int status, const char* code, const std::string& message) {
        answer(res, status,
               std::string("{\"success\":false,\"code\":\"") + code + "\",\"errors\":[\"" +
                   jsonEscape(message) + "\"]}");
    }

    bool authorized(const httplib::Request& req) const {
        const std::string header = req.get_header_value("Authorization");
        if (header.size() < 6 || strncasecmp(header.c_str(), "Basic ", 6) != 0)
            return false;
        size_t token = header.find_first_not_of(' ', 6);
        return token != std::string::npos && sameSecret(header.substr(token), expectedToken_);
    }

    bool authorizedForm(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader,
                        std::map<std::string, std::string>& form) const {
        if (!authorized(req)) {
            res.set_header("WWW-Authenticate", "Basic realm=\"castora\", charset=\"UTF-8\"");
            failure(res, 401, "unauthorized", "Нет доступа");
            return false;
        }
        std::string body;
        bool tooLarge = false;
        bool ok = reader([&](const char* data, size_t length) {
            if (body.size() + length > kMaxRequestBody) {
                tooLarge = true;
                return false;
            }
            body.append(data, length);
            return true;
        });
        if (tooLarge) {
            failure(res, 413, "too_large", "Слишком большой запрос");
            return false;
        }
        if (!ok) {
            failure(res, 400, "bad_request", "Запрос прочитан не полностью");
            return false;
        }
        form = parseForm(body);
        return true;
    }

    void publish(const std::map<std::string, std::string>& form, httplib::Response& res) const {
        std::vector<KeyEntry> keys;
        if (!readKeys(options_.keysFile, keys)) {
            logLine("error: cannot read the keys file " + options_.keysFile + ": " + strerror(errno));
            failure(res, 500, "server_error", "Ошибка сервера");
            return;
        }
        auto it = form.find("key");
        const std::string key = it == form.end() ? "" : it->second;
        std::string mode = "refused";
        for (const auto& k : keys) {
            if (!key.empty() && k.key == key)
                mode = k.answer;
        }
        if (std::string forced = controlAnswer(options_.controlFile); !forced.empty())
            mode = forced;
        publishAnswer(mode, key, res);
    }

    void publishAnswer(const std::string& mode, const std::string& key, httplib::Response& res) const {
        if (mode == "ok") {
            answer(
                res, 200,
                "{\"success\":true,\"res\":{\"url\":\"" + jsonEscape(options_.rtmpBase + "/" + key) + "\"}}");
        } else if (mode == "nourl") {
            answer(res, 200, "{\"success\":true,\"res\":{}}");
        } else if (mode == "badurl") {
            answer(res, 200,
                   "{\"success\":true,\"res\":{\"url\":\"http://127.0.0.1/live/" + jsonEscape(key) + "\"}}");
        } else if (mode == "stall") {
            std::this_thread::sleep_for(std::chrono::seconds(kStallSeconds));
            failure(res, 503, "stalled", "Сервис не ответил вовремя");
        } else if (mode == "error") {
            failure(res, 500, "server_error", "Ошибка сервера");
        } else if (mode == "empty") {
            res.status = 200;
        } else {
            failure(res, 200, "invalid_pub_key", "Неверный ключ публикации");
        }
    }

    void report(const std::map<std::string, std::string>& form, httplib::Response& res) {
        auto it = form.find("report");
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
        path = options_.reportsDir + "/report-" + std::to_string(ms) + "-" +
               std::to_string(++reportCounter_) + ".txt";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const char* p = text.data();
        size_t remaining = text.size();
        while (remaining > 0) {
            ssize_t n = write(fd, p, remaining);
            if (n < 0 && errno == EINTR)
                continue;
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
        return close(fd) == 0;
    }

    const Options& options_;
    const std::string expectedToken_;
    std::atomic<unsigned> reportCounter_{0};
};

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
    for (auto [name, value] : {std::pair{"--cert", &o.certFile},
                               {"--key", &o.keyFile},
                               {"--keys", &o.keysFile},
                               {"--reports", &o.reportsDir}}) {
        if (value->empty()) {
            fprintf(stderr, "castora-demo-service: %s is required\n", name);
            return false;
        }
    }
    while (!o.rtmpBase.empty() && o.rtmpBase.back() == '/')
        o.rtmpBase.pop_back();
    return true;
}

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

bool readable(const std::string& path) {
    errno = 0;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    int c = fgetc(f);
    fclose(f);
    return c != EOF;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    if (!loadCredentials(options))
        return kExitUsage;

    for (const std::string* file : {&options.certFile, &options.keyFile}) {
        if (!readable(*file)) {
            fprintf(stderr, "castora-demo-service: cannot read %s %s: %s\n",
                    file == &options.certFile ? "certificate" : "private key", file->c_str(),
                    errno ? strerror(errno) : "empty file");
            return kExitCertificate;
        }
    }
    std::vector<KeyEntry> keys;
    if (!readKeys(options.keysFile, keys)) {
        fprintf(stderr, "castora-demo-service: cannot read the keys file %s: %s\n", options.keysFile.c_str(),
                strerror(errno));
        return kExitData;
    }
    mkdir(options.reportsDir.c_str(), 0700);
    struct stat st {};
    if (stat(options.reportsDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        access(options.reportsDir.c_str(), W_OK) != 0) {
        fprintf(stderr, "castora-demo-service: the reports folder %s is not a writable folder\n",
                options.reportsDir.c_str());
        return kExitData;
    }

    // SIGINT and SIGTERM are taken by one thread that stops the server; the others never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    httplib::SSLServer server(options.certFile.c_str(), options.keyFile.c_str());
    if (!server.is_valid()) {
        fprintf(stderr, "castora-demo-service: the certificate %s and key %s do not load as a TLS pair\n",
                options.certFile.c_str(), options.keyFile.c_str());
        return kExitCertificate;
    }
    DemoService service(options);
    service.install(server);
    server.set_payload_max_length(kMaxRequestBody);

    if (!server.bind_to_port(options.bind, options.port)) {
        fprintf(stderr, "castora-demo-service: cannot listen on %s:%d: %s\n", options.bind.c_str(),
                options.port, strerror(errno));
        return kExitListen;
    }
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
    });
    stopper.detach();

    logLine("listening on https://" + options.bind + ":" + std::to_string(options.port) + " with " +
            std::to_string(keys.size()) + " keys, reports in " + options.reportsDir);
    server.listen_after_bind();
    logLine("stopped");
    return 0;
}
