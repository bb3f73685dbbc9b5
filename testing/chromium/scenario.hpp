// What one start of the Chromium stand-in does beyond its mode, chosen by the test: the
// answers on the configuration pipe, the cookie import, its window and the singleton.
//
// The scenario is the JSON object in "fake-chrome-scenario.json" inside the
// "--user-data-dir=" folder (one per environment), else LUMRIK_FAKE_CHROME_SCENARIO:
//   "pipe"     apply (default) | reject | never-connect | silent | hello-extra | hello-v1 |
//              hello-trailing | frame-zero | frame-huge | wrong-revision | error-other-code |
//              version3 | unknown-type | applied-extra | plugins-null | plugins-unexpected |
//              plugins-missing | crash-after-hello
//   "plugins"  loaded (default) | failed | contradict: the load result for a manifest
//   "cookies"  consume | reject | stall: what happens to "Default/Network/Lumrik Cookies
//              Sync" (left alone when not given)
//   "window"   normal (default) | minimized | hidden | owned | none: the window registered
//              on the desktop stand-in named by LUMRIK_DESKTOP
//   "exit_code" the code of crash-after-hello (default 7)
// The config message received is written to LUMRIK_FAKE_CHROME_RECEIVED/<pid>.json.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace fake_chrome {

struct Scenario {
  std::string pipe = "apply";
  std::string plugins = "loaded";
  std::string cookies;
  std::string window = "normal";
  int exit_code = 7;
};

Scenario LoadScenario(const std::string& user_data_dir);

// Runs the pipe client against the endpoint. Gives the exit code when the stand-in is to
// end now, else -1. A silent client calls `connected` once it has connected.
int RunPipe(const Scenario& scenario, const std::string& endpoint,
            const std::function<void()>& connected);

void HandleCookieImport(const Scenario& scenario, const std::string& user_data_dir);

// True when another live stand-in holds the user data directory: this one hands over.
bool HandOverToRunningInstance(const std::string& user_data_dir);

void RegisterWindow(const Scenario& scenario);
void RemoveWindows();

}  // namespace fake_chrome
