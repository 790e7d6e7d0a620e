// Opening a web address in the user's browser. The shell implements this (Qt's QDesktopServices);
// the service operations only call it.
#pragma once

#include <string>

// Asks the desktop to open `url` with its default handler. The outcome is not reported.
// Called on the GUI thread.
void openExternalUrl(const std::string& url);
