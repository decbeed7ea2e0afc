/* Runs a command and prints "wall_s cpu_s maxrss_kb status minflt main_cpu_s"
 * of it on stderr (minflt: page faults served without I/O, the main start-up
 * cost; main_cpu_s: the CPU of its first thread alone, in clock ticks'
 * resolution, read while it is a zombie, "-" where that cannot be read):
 * CPU is user plus system time in microseconds' resolution, which time(1)'s
 * format rounds to centiseconds; status is the exit status, or 128 plus the
 * signal that ended it. The command's own output goes to /dev/null.
 *
 *   rusage CMD [ARG...]
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  /* The first thread's own times, before the zombie is reaped. */
  char main_cpu[32] = "-";
  siginfo_t info;
  if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) == 0) {
    char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", (int)pid, (int)pid);
    FILE *f = fopen(path, "re");
    size_t n = f ? fread(text, 1, sizeof text - 1, f) : 0;
    if (f) fclose(f);
    text[n] = 0;
    /* Fields after the command's closing parenthesis, from the third. */
    char *p = strrchr(text, ')');
    unsigned long utime, stime;
    if (p && sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
      snprintf(main_cpu, sizeof main_cpu, "%.2f", (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK));
  }
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) return 2;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  double cpu = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  fprintf(stderr, "%.4f %.6f %ld %d %ld %s\n", wall, cpu, ru.ru_maxrss, code, ru.ru_minflt, main_cpu);
  return 0;
}
