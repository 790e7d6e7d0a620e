// SPDX-License-Identifier: GPL-3.0-or-later
// The request channel on libcurl: one POST per object on a thread of its own, answers decoded with
// the JSON reader and handed out through the object's callbacks.
#include "api/api.h"

#include "api/service_operations.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "foundation/log.h"
#include "foundation/text.h"
#include "minijson/minijson.h"

namespace {

constexpr const char* kXRequestedWith = "X-Requested-With: XMLHttpRequest\r\n";
constexpr const char* kContentType = "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n";
constexpr const char* kKeyMask = "*****";
constexpr long kReadChunkBytes = 1024;
constexpr int32_t kStatusOk = 200;

void appendFormBytes(std::string& out, const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : text) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' ||
                     c == '-' || c == '.' || c == '_';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

std::chrono::seconds secondsSetting(const char* name, long fallback) {
    const char* text = getenv(name);
    if (!text || !*text)
        return std::chrono::seconds(fallback);
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (*end || value < 1)
        return std::chrono::seconds(fallback);
    return std::chrono::seconds(value);
}

// A host setting is a name or address with an optional ":port"; anything else would change the URL.
bool plainHost(const std::string& host) {
    if (host.empty())
        return false;
    for (unsigned char c : host) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                  c == '-' || c == ':' || c == '[' || c == ']';
        if (!ok)
            return false;
    }
    return true;
}

bool plainPath(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return false;
    for (unsigned char c : path) {
        if (c <= ' ' || c == 0x7F || c == '#')
            return false;
    }
    return true;
}

struct AnswerSink {
    std::string* body;
    bool* tooLong;
};

// Watches a connected transfer for a stretch with no byte moving either way.
struct StallWatch {
    CURL* curl;
    std::chrono::seconds limit;
    bool connected = false;
    curl_off_t down = 0, up = 0;
    std::chrono::steady_clock::time_point lastMove{};
    bool stalled = false;
};

// Called by libcurl at least once a second while the transfer runs; non-zero aborts it.
int watchStall(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* w = static_cast<StallWatch*>(user);
    auto now = std::chrono::steady_clock::now();
    if (!w->connected) {
        // Until TLS is up the connect time-out rules.
        curl_off_t tlsUp = 0;
        if (curl_easy_getinfo(w->curl, CURLINFO_APPCONNECT_TIME_T, &tlsUp) != CURLE_OK || tlsUp <= 0)
            return 0;
        w->connected = true;
        w->lastMove = now;
    }
    if (dlnow != w->down || ulnow != w->up) {
        w->down = dlnow;
        w->up = ulnow;
        w->lastMove = now;
        return 0;
    }
    if (now - w->lastMove < w->limit)
        return 0;
    w->stalled = true;
    return 1;
}

// One line of the answer's header block; its blank last line marks the block as read whole. A block
// libcurl refuses (a giant line, too many bytes) never gets there.
size_t noteHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* complete = static_cast<bool*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0)
        *complete = false;  // a new status line (after an interim answer) starts a new block
    else if (line == "\r\n" || line == "\n")
        *complete = true;
    return n;
}

// The last path segment of an address the service hands out: the stream name, which lets anyone
// publish as this performer.
std::string streamNameOf(const std::string& address) {
    return address.substr(address.find_last_of('/') + 1);
}

// libcurl hands over at most the buffer size (1024 bytes) per call.
size_t collectAnswer(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<AnswerSink*>(user);
    size_t n = size * count;
    if (sink->body->size() + n > kMaxAnswerBytes) {
        *sink->tooLong = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    sink->body->append(data, n);
    return n;
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string encodeFormBody(const FormParams& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        appendFormBytes(out, name);
        out += '=';
        appendFormBytes(out, value);
        out += '&';
    }
    return out;
}

Api::Api(AppConfig cfg)
    : config(std::move(cfg)),
      connectTimeout(secondsSetting(kEnvConnectTimeout, kDefaultConnectTimeoutSeconds)),
      transferTimeout(secondsSetting(kEnvTransferTimeout, kDefaultTransferTimeoutSeconds)),
      requestTimeout(secondsSetting(kEnvRequestTimeout, kDefaultRequestTimeoutSeconds)) {
    initCurlOnce();
    headers = config.extraHeaders;
    headers += "Authorization: Basic " + base64Encode(config.apiUser + ":" + config.apiPassword) + "\r\n";
    headers += kXRequestedWith;
}

Api::~Api() {
    if (!hThread.joinable())
        return;
    // The last owner may be the request thread itself, once its callbacks are done.
    if (hThread.get_id() == std::this_thread::get_id()) {
        hThread.detach();
        return;
    }
    hThread.join();
}

void Api::waitForEnd() {
    if (hThread.joinable() && hThread.get_id() != std::this_thread::get_id())
        hThread.join();
}

bool Api::request(const std::string& path, FormParams params) {
    if (used)
        throw std::logic_error(kOneRequestOnly);
    used = true;
    WRITE_LOG(LOG_INFO, "start http: domain: %s, req: %s", config.host.c_str(), path.c_str());
    if (!openRequest(path))
        return false;

    headers += kContentType;
    auto key = params.find(kKeyFieldName);
    if (key != params.end())
        publicationKey = key->second;

    // The transfer holds its own reference when the object is shared, so callers may let go of it.
    std::shared_ptr<Api> keepAlive = weak_from_this().lock();
    RequestTask task{hRequest.get(), std::move(params), this};
    try {
        hThread = std::thread([this, keepAlive, task = std::move(task)]() mutable {
            requestGo(std::move(task));
            if (onDone)
                onDone();
        });
    } catch (const std::system_error& e) {
        emitError(kErrorThread);
        WRITE_LOG(LOG_ERROR, "error start thread: %s", e.what());
        if (onDone)
            onDone();
    }
    return true;
}

// The session, connection and request steps: a libcurl handle, the address, and the request options.
bool Api::openRequest(const std::string& path) {
    hRequest.reset(curl_easy_init());
    if (!hRequest) {
        WRITE_LOG(LOG_ERROR, "error session: %s", "libcurl could not make a handle");
        return false;
    }
    if (!plainHost(config.host)) {
        WRITE_LOG(LOG_ERROR, "error InternetConnect: %s", ("invalid host '" + config.host + "'").c_str());
        return false;
    }
    if (!plainPath(path)) {
        WRITE_LOG(LOG_ERROR, "error hHttpRequest: %s", ("invalid path '" + path + "'").c_str());
        return false;
    }
    // Port 443 unless the host setting carries its own.
    url = "https://" + config.host + path;

    CURL* c = hRequest.get();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(c, option, value);
    };
    set(CURLOPT_ERRORBUFFER, transferError);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_USERAGENT, config.userAgent.c_str());
    // A direct connection whatever the environment's proxy variables say.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // An extra CA file replaces libcurl's bundle; the system's certificate folder stays trusted.
    if (!config.caFile.empty())
        set(CURLOPT_CAINFO, config.caFile.c_str());
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_BUFFERSIZE, kReadChunkBytes);
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout.count()));
    set(CURLOPT_TIMEOUT, static_cast<long>(requestTimeout.count()));
    // A transfer that moves no byte for transferTimeout is ended by the progress callback.
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_POST, 1L);
    if (rc != CURLE_OK) {
        WRITE_LOG(LOG_ERROR, "error hHttpRequest: %s", curl_easy_strerror(rc));
        return false;
    }
    return true;
}

void Api::requestGo(RequestTask task) {
    WRITE_LOG(LOG_INFO, "start http request background");
    const std::string form = encodeFormBody(task.params);
    FormParams shown = task.params;
    if (auto key = shown.find(kKeyFieldName); key != shown.end())
        key->second = kKeyMask;
    WRITE_LOG(LOG_INFO, "Api: %s", encodeFormBody(shown).c_str());

    // The header block goes out line by line in its order; "Expect:" keeps libcurl from waiting for
    // a 100-continue on large bodies.
    curl_slist* list = nullptr;
    size_t start = 0;
    while (start < headers.size()) {
        size_t end = headers.find("\r\n", start);
        if (end == std::string::npos)
            end = headers.size();
        if (end > start)
            list = curl_slist_append(list, headers.substr(start, end - start).c_str());
        start = end + 2;
    }
    list = curl_slist_append(list, "Expect:");
    headerList.reset(list);

    std::string answer;
    AnswerSink sink{&answer, &answerTooLong};
    CURL* c = task.request;
    StallWatch watch{c, transferTimeout};
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watchStall);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectAnswer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, noteHeaderLine);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &headersRead);
    transferError[0] = '\0';
    CURLcode rc = curl_easy_perform(c);

    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    std::string error = transferError[0] ? transferError : curl_easy_strerror(rc);
    if (answerTooLong)
        error = "the answer is longer than " + std::to_string(kMaxAnswerBytes) + " bytes";
    if (watch.stalled)
        error = "no data for " + std::to_string(transferTimeout.count()) + " seconds";

    // Once the header block has arrived whole, a failing read ends the body where it stopped. A
    // time-out means the server went silent or ran past the request's deadline, and a header block
    // that could not be read (libcurl refuses giant ones) leaves no answer: both are failed requests.
    bool timedOut = rc == CURLE_OPERATION_TIMEDOUT || watch.stalled;
    bool sent = rc == CURLE_OK || (headersRead && !timedOut);
    if (!sent) {
        WRITE_LOG(LOG_ERROR, "error http req: error: '%s'", error.c_str());
        _onRequestEnd(error, "");
        return;
    }
    if (rc != CURLE_OK)
        WRITE_LOG(LOG_ERROR, "error http read: '%s'", error.c_str());
    WRITE_LOG(LOG_INFO, "end http request background");
    _onRequestEnd("", answer);
}

void Api::_onRequestEnd(const std::string& error, const std::string& answer) {
    if (!error.empty()) {
        emitError(kErrorRequest);
        return;
    }
    long code = 0;
    if (curl_easy_getinfo(hRequest.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code < 0 ||
        code > 999) {
        code = 0;
    }
    status = static_cast<int32_t>(code);
    WRITE_LOG(LOG_INFO, "response with code=%d", status);
    emitEnd();

    body = answer;
    // Decoded before the line below: the stream name it may hand out is masked from then on.
    if (status == kStatusOk)
        decodeAnswer();
    WRITE_LOG(LOG_INFO, "response: '%s'", masked(body).c_str());
    if (status == kStatusOk) {
        json();
        return;
    }
    WRITE_LOG(LOG_ERROR, "response status: %d <> %d ", status, kStatusOk);
    emitError(kErrorHttp);
}

void Api::decodeAnswer() {
    if (decoded)
        return;
    decoded = true;
    try {
        minijson::parse_context ctx(body.data(), body.size());
        auto resField = [&](const char* name, const minijson::json_value& value) {
            // Only plain values: a container left unread here makes the reader fail.
            desc.res[name] = value.as_text();
        };
        auto errorEntry = [&](const minijson::json_value& value) {
            desc.errors.emplace_back(value.as_text());
        };
        minijson::read_object(ctx, [&](const char* name, const minijson::json_value& value) {
            minijson::field_router(name)
                .on("success", [&] { desc.success = value.as_bool(); })
                .on("code", [&] { desc.code = value.as_text(); })
                .on("res",
                    [&] {
                        // An array is read as an object too, which fails: "res" must be an object.
                        if (value.kind == minijson::json_type::object ||
                            value.kind == minijson::json_type::array) {
                            minijson::read_object(ctx, resField);
                        }
                    })
                .on("errors",
                    [&] {
                        // Anything but an array here is malformed; the reader would otherwise take a
                        // following array for this field's value.
                        if (value.kind != minijson::json_type::array)
                            throw minijson::parse_error(minijson::expected_opening_bracket,
                                                        ctx.error_offset());
                        minijson::read_array(ctx, errorEntry);
                    })
                .any([&] { minijson::skip_value(ctx); });
        });
    } catch (const minijson::parse_error& e) {
        decodeError = e.what();
    }
    // Also from an answer that broke off after it: the address was handed out all the same.
    if (auto url = desc.res.find(kPublishUrlField); url != desc.res.end())
        addLogSecret(streamNameOf(url->second));
}

void Api::json() {
    if (body.empty())
        return;
    decodeAnswer();
    if (!decodeError.empty()) {
        emitError(kErrorJson);
        WRITE_LOG(LOG_ERROR, "parse json error: %s", decodeError.c_str());
        return;
    }

    if (!desc.errors.empty()) {
        const size_t shown = std::min(desc.errors.size(), kMaxShownErrors);
        for (size_t i = 0; i < shown; ++i) {
            const std::string& entry = desc.errors[i];
            WRITE_LOG(LOG_ERROR, "api error: %s", masked(entry).c_str());
            emitError(utf8ToWide(entry));
        }
        if (shown < desc.errors.size())
            WRITE_LOG(LOG_ERROR, "api errors: %zu, the first %zu shown", desc.errors.size(), shown);
    } else if (!desc.success) {
        emitError(kErrorUnknown);
    } else if (onSuccess) {
        onSuccess(desc);
    }
    WRITE_LOG(LOG_INFO, "json parsed end");
}

void Api::emitEnd() {
    if (onEnd)
        onEnd(status);
}

void Api::emitError(const std::wstring& text) {
    emitEnd();
    if (onError)
        onError(text);
}

// The publication key never reaches the log, not even inside an answer that repeats it.
std::string Api::masked(const std::string& text) const {
    if (publicationKey.empty())
        return text;
    std::string out;
    size_t start = 0;
    for (size_t at; (at = text.find(publicationKey, start)) != std::string::npos;
         start = at + publicationKey.size()) {
        out.append(text, start, at - start);
        out += kKeyMask;
    }
    out.append(text, start, std::string::npos);
    return out;
}
