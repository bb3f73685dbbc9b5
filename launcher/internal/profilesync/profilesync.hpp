// Profile synchronisation: what other packages use of it. The cookie import file and
// session restore (cookieimport.hpp) and the cookie export with its value key
// (cookieexport.hpp); the synchroniser of an environment open with its Session and the
// interfaces it is built on (manager.hpp); the guards, the local sync state and the cache
// archive serve the package itself.
#pragma once

#include "launcher/internal/profilesync/cookieexport.hpp"
#include "launcher/internal/profilesync/cookieimport.hpp"
#include "launcher/internal/profilesync/manager.hpp"
