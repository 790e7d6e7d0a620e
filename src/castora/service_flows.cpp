// SPDX-License-Identifier: GPL-3.0-or-later
// The service operations as the client runs them: each makes one request object, shows the loading
// window and installs the callbacks that carry the answer to the user interface and the capture.
#include "castora/service_flows.h"

#include <memory>

#include "api/api.h"
#include "api/service_operations.h"
#include "castora/session/capture_monitor.h"
#include "castora/session/capture_pipeline.h"
#include "castora/feedback.h"
#include "foundation/app_record.h"
#include "foundation/log.h"

namespace {
constexpr const char* kThanks = "Спасибо!";
}  // namespace

void sendPublish() {
    AppConfig config = copyAppConfig();
    addLogSecret(config.pubKey);
    auto api = std::make_shared<Api>(config);
    showLoading(true);
    setRunning(true);

    // The callbacks run on the request's thread while it owns the object, so a plain pointer is safe.
    Api* self = api.get();
    auto answered = std::make_shared<bool>(false);
    api->onError = [self, answered](std::wstring text) {
        *answered = true;
        showLoading(false);
        if (self->desc.code == kInvalidKeyCode) {
            updateAppConfig([](AppConfig& c) { c.pubKey.clear(); });
        }
        showWarning(text);
    };
    api->onEnd = [](int32_t) { setRunning(false); };
    api->onSuccess = [answered](Api::Desc desc) {
        *answered = true;
        auto url = desc.res.find(kPublishUrlField);
        const std::string address = url == desc.res.end() ? std::string() : url->second;
        // No broadcast starts, so nothing else would end the wait: the user is told here.
        if (!isPublishAddressAllowed(address)) {
            WRITE_LOG(LOG_ERROR, "publish address refused: %s",
                      address.empty() ? "the answer has none" : "not an RTMP URL");
            showLoading(false);
            showWarning(std::string(kPublishStartText));
            return;
        }
        // The stream name in the address publishes as this performer: the engine's log lines must not show
        // it.
        addLogSecret(address.substr(address.find_last_of('/') + 1));
        capture(&address);
    };

    // An empty answer calls neither of the two above; the loading window must not stay up for it.
    api->onDone = [answered] {
        if (*answered)
            return;
        showLoading(false);
        showWarning(std::wstring(kErrorUnknown));
    };

    FormParams params;
    params[kKeyFieldName] = api->config.pubKey;
    if (api->request(kPublishPath, std::move(params)))
        return;
    // A request that could not even be set up (a bad host setting) calls nothing either.
    showLoading(false);
    setRunning(false);
    showWarning(std::wstring(kErrorRequest));
}

void sendReport() {
    auto api = std::make_shared<Api>(copyAppConfig());
    std::string report;
    readLogFromStart(report);
    // Written after the read, so the report does not hold its own line.
    WRITE_LOG(LOG_INFO, "REPORT \n%s", report.c_str());
    showLoading(true);

    api->onError = [](std::wstring text) { showWarning(text); };
    api->onEnd = [](int32_t) { showLoading(false); };
    api->onSuccess = [](Api::Desc) { showWarning(std::string(kThanks)); };

    FormParams params;
    params[kReportFieldName] = std::move(report);
    if (api->request(kReportPath, std::move(params)))
        return;
    showLoading(false);
    showWarning(std::wstring(kErrorRequest));
}

void openServicePage(const std::string& path) {
    openExternalUrl("https://" + copyAppConfig().host + path);
}
