// Updater: installs a staged Lumrik update and restarts the launcher.
#include "updater/platform.hpp"
#include "updater/updater.hpp"

int main(int argc, char** argv) {
  // Before anything else can load a library.
  lumrik::updater::HardenLibrarySearch();
  return lumrik::updater::Run(lumrik::updater::platform::Arguments(argc, argv));
}
