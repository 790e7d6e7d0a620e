// SPDX-License-Identifier: GPL-3.0-or-later
// The client's side of the service operations: the publication-key check that starts the broadcast,
// the upload of the log as a problem report, and the service's web pages in the browser. The request
// channel below knows nothing of the window or the capture; these flows join its answers to them.
#pragma once

#include <string>

// Sends appConfig.pubKey for checking; on success starts publishing to the answer's "url" through
// capture(). An answer without a usable address ends the wait with "Ошибка запуска трансляции". A
// refused key ("invalid_pub_key") is emptied in appConfig only; the settings keep it.
// Called on the GUI thread; the outcome arrives on the request's thread.
void sendPublish();

// Uploads the whole log file, read from its start, as the "report" field.
// Called on the GUI thread; the outcome arrives on the request's thread.
void sendReport();

// Opens "https://" + host + path in the browser. Called on the GUI thread.
void openServicePage(const std::string& path);

// Asks the desktop to open `url` with its default handler; the outcome is not reported. The shell
// implements it. GUI thread.
void openExternalUrl(const std::string& url);
