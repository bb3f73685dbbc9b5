// Replaces the file named by argv[1] with generation after generation of content, starting
// at the generation argv[2], and writes one byte to standard output after each replace. It
// never stops on its own: the tests kill it at varied points and then read the file.
#include "launcher/internal/atomicfile/killed_writer.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: atomicfile_killed_writer <target> <first generation>\n");
    return 2;
  }
  const std::string target = argv[1];
  for (unsigned long long generation = std::strtoull(argv[2], nullptr, 10);; ++generation) {
    auto written = lumrik::atomicfile::testing::WriteGeneration(target, generation);
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().what());
      return 1;
    }
    if (std::fputc('+', stdout) == EOF || std::fflush(stdout) != 0) return 1;
  }
}
