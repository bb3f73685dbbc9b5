// proctool spawn <kill-on-parent-exit 0|1> <program> [args...]
// Starts the program, prints its pid on a line and exits without waiting for it.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/process.hpp"

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "spawn") != 0) {
    std::fprintf(stderr, "usage: proctool spawn 0|1 program [args...]\n");
    return 2;
  }
  lumrik::base::ProcessOptions o;
  o.kill_on_parent_exit = std::strcmp(argv[2], "1") == 0;
  o.path = argv[3];
  for (int i = 4; i < argc; ++i) o.args.emplace_back(argv[i]);
  auto child = lumrik::base::Process::Start(o);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().what());
    return 1;
  }
  std::printf("%d\n", (*child)->Pid());
  std::fflush(stdout);
  _exit(0);  // leave the child behind: no destructor may kill it
}
