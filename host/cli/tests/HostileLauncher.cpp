// hostile-launcher REPORT SECONDS PROGRAM [ARGS...]: runs PROGRAM and writes to REPORT what
// it cost: "exit-code wall-seconds peak-KiB". The peak is wait4's, which covers the program
// and every child it waited for (the decoding workers); it is taken here, in a small
// program of its own, because a forked child's peak starts from its parent's size, and the
// test program that asks is large. After SECONDS the program and everything in its
// process group is killed (exit code 128 + 9), so that a job that never ends fails its
// row instead of the suite.
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t child = 0;

void KillChild(int) {
  if (child > 0) kill(-child, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s REPORT SECONDS PROGRAM [ARGS...]\n", argv[0]);
    return 125;
  }
  const char* report = argv[1];
  const unsigned seconds = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 125;
  }
  if (pid == 0) {
    setpgid(0, 0);
    execv(argv[3], argv + 3);
    std::perror(argv[3]);
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so that the group exists before any kill
  child = pid;
  struct sigaction action {};
  action.sa_handler = KillChild;
  sigaction(SIGALRM, &action, nullptr);
  alarm(seconds);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("wait4");
      return 125;
    }
  }
  alarm(0);
  kill(-pid, SIGKILL);  // whatever the program left running in its group
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::FILE* file = std::fopen(report, "w");
  if (file == nullptr) {
    std::perror(report);
    return 125;
  }
  std::fprintf(file, "%d %.3f %ld\n", code, wall.count(), usage.ru_maxrss);
  std::fclose(file);
  return code;
}
