// SPDX-License-Identifier: GPL-3.0-or-later
// What the client asks of the service: the endpoints of the publication-key check and of the report
// upload, their fields, and the service's web pages. The flows that run them live with the client.
#pragma once

// Endpoints and fields of the service's API.
constexpr const char* kPublishPath = "/api/winAppPublish";
constexpr const char* kReportPath = "/api/winAppReport";
constexpr const char* kReportFieldName = "report";
constexpr const char* kPublishUrlField = "url";
constexpr const char* kInvalidKeyCode = "invalid_pub_key";
// Web pages: the one where a publication key is obtained, and the home page.
constexpr const char* kKeyPagePath = "/start";
constexpr const char* kHomePagePath = "";
