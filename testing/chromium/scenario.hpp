// What one start of the Chromium stand-in does beyond its mode, chosen by the test: the
// answers on the configuration pipe, the cookie import, its window and the singleton.
//
// The scenario is the JSON object in "fake-chrome-scenario.json" inside the
// "--user-data-dir=" folder (one per environment), else LUMRIK_FAKE_CHROME_SCENARIO:
//   "pipe"     apply (default) | reject | never-connect | silent | hello-extra | hello-v1 |
//              hello-trailing | frame-zero | frame-huge | wrong-revision | error-other-code |
//              version3 | unknown-type | applied-extra | plugins-null | plugins-unexpected |
//              plugins-missing | crash-after-hello
//   "plugins"  loaded (default) | failed | contradict | removal-failed: the load result for
//              a manifest (removal-failed reports an earlier plugin's removal as failed)
//   "cookies"  consume | reject | stall | leave: what happens to "Default/Network/Lumrik
//              Cookies Sync" (left alone when not given, consumed under "--dump-dom")
//   "dom"      render (default) | outside-body | altered | no-script | flood | hang | exit:
//              what "--dump-dom" prints of the page it fetched: the DOM after the page's
//              one script ran, the text outside <body>, the text with its last letter
//              changed, the page as fetched, 1 MiB of noise first, nothing until killed,
//              or the DOM and then exit_code
//   "window"   normal (default) | minimized | hidden | owned | none: the window registered
//              on the desktop stand-in named by LUMRIK_DESKTOP
//   "exit_code" the code of crash-after-hello and of dom "exit" (default 7)
//   "visit"    an "http://127.0.0.1:port/path" page fetched once the start is done, through
//              the "--proxy-server=" SOCKS5 proxy when there is one, as a browser opens its
//              first page
//   "control", "environment": objects whose members replace the ones above for a start
//              with "--lumrik-launch=control" or "--lumrik-launch=environment"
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
  std::string dom = "render";
  int exit_code = 7;
  std::string visit;
};

Scenario LoadScenario(const std::string& user_data_dir, const std::string& launch_kind);

// Runs the pipe client against the endpoint. Gives the exit code when the stand-in is to
// end now, else -1. A silent client calls `connected` once it has connected.
int RunPipe(const Scenario& scenario, const std::string& endpoint,
            const std::function<void()>& connected);

void HandleCookieImport(const Scenario& scenario, const std::string& user_data_dir);

// Fetches the scenario's "visit" page, through proxy ("socks5://host:port") unless empty.
void Visit(const Scenario& scenario, const std::string& proxy);

// "--dump-dom": fetches the page over HTTP and prints its DOM on standard output. Gives
// the exit code.
int DumpDom(const Scenario& scenario, const std::string& address);

// True when another live stand-in holds the user data directory: this one hands over.
bool HandOverToRunningInstance(const std::string& user_data_dir);

void RegisterWindow(const Scenario& scenario);
void RemoveWindows();

}  // namespace fake_chrome
