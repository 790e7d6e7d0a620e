// The one place that decides what the engine does: a preview run, or a publishing run to an address.
#pragma once

#include <string>

// Stops any run, then starts a preview (publishUrl null) or a publishing run to *publishUrl.
// The address is copied. Callable from the GUI thread and from a service request thread.
void capture(const std::string* publishUrl);
