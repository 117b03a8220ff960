// Opening a web page in the user's default web browser, for pages the user must visit (the
// hosted payment pages).
//
//   bool opened = co_await open_in_browser(url);   // false: refused address or no browser
//   cout(StyledText{{"Open: "}, address_segment(url)});
//
// Only https addresses are opened (plain http only for loopback hosts, as test stand-ins use).
// The browser is $BROWSER (its first ':'-separated entry, split into words; "%s" is replaced by
// the address, else the address is appended) or xdg-open, started as an argument list through
// `setsid -f`, so that it runs on in a session of its own: never through a shell, never waited
// for, never killed with us. Tests put a recording opener in the session record's
// `url_opener`; without a session the real browser is used. Loop thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"

#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep {

// Whether `url` may be opened: https with a host, or http to a loopback host; no blanks or
// control characters.
bool is_openable_url(std::string_view url);

// Opens `url` (see above) on a worker thread. Answers false when the address is refused or the
// browser cannot be started; never throws but cancellation.
aio::Awaitable<bool> open_in_browser(std::string url);

// The address as a styled run in blue. It is shown, not made a terminal hyperlink: addresses
// that come from outside (the payment pages come from the backend) never become links.
StyledSegment address_segment(std::string_view url);

// Starts the browser for an address that passed is_openable_url; answers whether it started.
// Called on the loop thread.
using UrlOpener = std::function<bool(const std::string& url)>;

}  // namespace vilmep
