// POSIX: the standard streams are the starter's, unchanged.
#include "launcher/launcher.hpp"

namespace lumrik::launcher {

void prepareStandardStreams() {}

}  // namespace lumrik::launcher
