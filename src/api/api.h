// SPDX-License-Identifier: GPL-3.0-or-later
// One HTTPS form post to the service's web API, with the answer's JSON envelope turned into callbacks.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/app_record.h"

// The form fields of one request, sent in key order.
using FormParams = std::map<std::string, std::string>;

// Time-out settings of the request channel, in whole seconds, with their defaults.
constexpr const char* kEnvConnectTimeout = "CASTORA_CONNECT_TIMEOUT";
constexpr const char* kEnvTransferTimeout = "CASTORA_TRANSFER_TIMEOUT";
constexpr const char* kEnvRequestTimeout = "CASTORA_REQUEST_TIMEOUT";
constexpr long kDefaultConnectTimeoutSeconds = 20;
constexpr long kDefaultTransferTimeoutSeconds = 60;
constexpr long kDefaultRequestTimeoutSeconds = 120;

// Answers longer than this are cut here and the read counts as failed.
constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;

// An answer's "errors" beyond the first this many are logged as a count, not shown: each one shown is a
// box the user has to close.
constexpr size_t kMaxShownErrors = 3;

// What the channel tells the user (through onError) and the one-shot guard's text.
constexpr const char* kOneRequestOnly = "Использовать запрос можно только 1 раз";
constexpr const wchar_t* kErrorThread = L"Не могу создать трид";
constexpr const wchar_t* kErrorRequest = L"Ошибка запроса";
constexpr const wchar_t* kErrorHttp = L"Ошибка HTTP запроса";
constexpr const wchar_t* kErrorJson = L"Ошибка парсинга json";
constexpr const wchar_t* kErrorUnknown = L"Неизвестная ошибка";

// The form field whose value is the publication key: masked wherever the channel logs.
constexpr const char* kKeyFieldName = "key";

// The application/x-www-form-urlencoded body: "name=value&" per field in key order (the last pair
// too), bytes outside *-._ and alphanumerics percent-encoded, spaces as "+".
std::string encodeFormBody(const FormParams& params);

// Exactly one request per object. Build it (usually with std::make_shared, so the transfer keeps it
// alive), set the callbacks, call request once. The callbacks run on the object's own thread, except
// for a thread that cannot be started, which is reported on the caller's thread. The destructor waits
// for the transfer when it runs on another thread.
class Api : public std::enable_shared_from_this<Api> {
public:
    // The decoded answer envelope.
    struct Desc {
        bool success = false;
        std::map<std::string, std::string> res;
        std::vector<std::string> errors;  // UTF-8
        std::string code;
    };

    explicit Api(AppConfig config);
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // Starts the POST of `params` to `path` on config.host. A second call throws std::logic_error
    // "Использовать запрос можно только 1 раз". Returns false after a set-up failure (bad host or
    // path setting, no libcurl handle), which is only logged and calls no callback.
    bool request(const std::string& path, FormParams params);

    // Blocks until the request's thread has returned from its last callback (at once if there is
    // none). Not for the callbacks themselves. For shutdown and tests.
    void waitForEnd();

    std::string headers;  // extra request header lines, each ending in CR LF
    std::function<void(Desc)> onSuccess;
    std::function<void(std::wstring)> onError;
    std::function<void(int32_t)> onEnd;  // the HTTP status, 0 when none was read; may come several times
    // Called once after the last of the callbacks above, whatever the outcome, on the same thread.
    std::function<void()> onDone;
    int32_t status = 0;
    Desc desc;
    AppConfig config;
    std::string body;  // the answer's raw bytes

    // Bounds of the transfer: connecting (TCP and TLS), a transfer with no byte moving, and the whole
    // request from start to the last byte (a server trickling bytes cannot hold it open). Read from
    // CASTORA_CONNECT_TIMEOUT / CASTORA_TRANSFER_TIMEOUT / CASTORA_REQUEST_TIMEOUT by the constructor;
    // may be changed before request.
    std::chrono::seconds connectTimeout;
    std::chrono::seconds transferTimeout;
    std::chrono::seconds requestTimeout;

    // The request thread's steps; public so that the flow can be read and tested step by step.
    struct RequestTask {
        CURL* request;
        FormParams params;
        Api* owner;
    };
    void requestGo(RequestTask task);
    void _onRequestEnd(const std::string& error, const std::string& answer);
    void json();
    void emitEnd();
    void emitError(const std::wstring& text);

private:
    struct CurlDeleter {
        void operator()(CURL* c) const { curl_easy_cleanup(c); }
    };
    struct SlistDeleter {
        void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    };

    bool openRequest(const std::string& path);
    std::string masked(const std::string& text) const;
    void decodeAnswer();

    // The answer decoded into desc once, before anything of it is logged; the reader's message when
    // it could not be decoded.
    bool decoded = false;
    std::string decodeError;

    std::unique_ptr<CURL, CurlDeleter> hRequest;
    std::unique_ptr<curl_slist, SlistDeleter> headerList;
    std::string url;
    std::string publicationKey;                // the "key" field of the request, for masking
    char transferError[CURL_ERROR_SIZE] = {};  // libcurl's text for the last failure
    bool answerTooLong = false;
    bool headersRead = false;  // the answer's header block arrived whole
    std::thread hThread;
    bool used = false;
};
