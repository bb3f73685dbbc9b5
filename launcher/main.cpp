#include "launcher/launcher.hpp"

int main(int argc, char** argv) {
  lumrik::launcher::prepareStandardStreams();
  lumrik::launcher::Arguments args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return lumrik::launcher::runMain(args);
}
