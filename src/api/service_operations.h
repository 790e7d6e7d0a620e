// What the client asks of the service: the publication-key check before a broadcast, the upload of
// the log as a problem report, and the service's web pages in the browser.
#pragma once

#include <string>

// Endpoints and fields of the service's API.
constexpr const char* kPublishPath = "/api/winAppPublish";
constexpr const char* kReportPath = "/api/winAppReport";
constexpr const char* kReportFieldName = "report";
constexpr const char* kPublishUrlField = "url";
constexpr const char* kInvalidKeyCode = "invalid_pub_key";
// Web pages: the one where a publication key is obtained, and the home page.
constexpr const char* kKeyPagePath = "/start";
constexpr const char* kHomePagePath = "";

// Sends appConfig.pubKey for checking; on success starts publishing to the answer's "url" through
// capture(). A refused key ("invalid_pub_key") is emptied in appConfig only; the settings keep it.
// Called on the GUI thread; the outcome arrives on the request's thread.
void sendPublish();

// Uploads the whole log file, read from its start, as the "report" field.
// Called on the GUI thread; the outcome arrives on the request's thread.
void sendReport();

// Opens "https://" + host + path in the browser. Called on the GUI thread.
void openServicePage(const std::string& path);
