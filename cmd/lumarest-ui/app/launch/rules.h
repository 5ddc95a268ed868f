#pragma once
// The checks every launch makes on values from the page before anything is started, and the
// URLs the launchers open.
#include <string>
#include <string_view>

#include "intern/common/result.h"

namespace lumarest::app::launch {

// "invalid host %q": 1-253 ASCII letters, digits, "-" and "."; not starting with "." or "-"; no "..".
common::Status ValidHost(std::string_view host);
// "invalid user %q": 1-64 ASCII letters, digits, "-", "." and "_", not starting with "-" (ssh
// would read such a user as an option).
common::Status ValidUser(std::string_view user);
// "invalid port %d": 1-65535.
common::Status ValidPort(long long port);
// "invalid stream path %q": 1-256 characters, starting with "/", none of "..", "@", "://", and
// only ASCII letters, digits and "/?&=.-_~%+".
common::Status ValidStreamPath(std::string_view path);

// The scheme of a URL: the text before the first "://" when there is one after position 0.
std::string SchemeOf(std::string_view url);
// Scheme keys of the chosen programs: lower case, "https" kept as "http".
std::string AssocKey(std::string_view scheme);

// scheme "://" [user "@"] host [":" port, unless it is the default].
std::string SchemeURL(std::string_view scheme, std::string_view user, std::string_view host, int port, int defaultPort);
std::string FtpURL(std::string_view user, std::string_view host, int port);
std::string SftpURL(std::string_view user, std::string_view host, int port);
std::string VncURL(std::string_view host, int port);
// The web address of a service port: http and https only ("" for other protos).
std::string DefURL(std::string_view proto, std::string_view host, int port);
// What a program is handed for a URL: a vnc URL with a host becomes host "::" port (5900 when it
// has none), the form VNC viewers take; everything else is passed unchanged.
std::string ExeArg(std::string_view url);

}  // namespace lumarest::app::launch
