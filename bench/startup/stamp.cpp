// Stands in the install directory under Portvane's name and stamps, in seconds since
// 1970, when each start of the Portvane stand-in began (and when a command ended), then
// runs the stand-in. A compiled stamp is taken at once: a shell's own start and a date
// process before the stamp would be counted as the launcher's time.
//
// LUMRIK_BENCH_PORTVANE names the stand-in, LUMRIK_BENCH_STAMPS the stamps file.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One line in one write, so that concurrent starts do not mix their lines.
void Stamp(const char* path, const std::string& line) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const double start = WallSeconds();
  const char* standin = std::getenv("LUMRIK_BENCH_PORTVANE");
  const char* stamps = std::getenv("LUMRIK_BENCH_STAMPS");
  if (!standin || !stamps) {
    std::fprintf(stderr, "LUMRIK_BENCH_PORTVANE and LUMRIK_BENCH_STAMPS must be set\n");
    return 127;
  }
  argv[0] = const_cast<char*>(standin);
  const std::string pid = std::to_string(::getpid());
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", start);
  if (argc > 1 && std::string(argv[1]) == "run") {
    Stamp(stamps, "run " + pid + " " + text + "\n");
    ::execv(standin, argv);
    std::perror("exec");
    return 127;
  }
  const pid_t child = ::fork();
  if (child < 0) return 127;
  if (child == 0) {
    ::execv(standin, argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  char end[64];
  std::snprintf(end, sizeof end, "%.6f", WallSeconds());
  Stamp(stamps, "cmd " + pid + " " + text + " " + end + "\n");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
