// Profile synchronisation: what other packages use of it. The cookie import file and
// session restore (cookieimport.hpp) and the cookie export with its value key
// (cookieexport.hpp); the guards and the local sync state serve the package itself.
#pragma once

#include "launcher/internal/profilesync/cookieexport.hpp"
#include "launcher/internal/profilesync/cookieimport.hpp"
