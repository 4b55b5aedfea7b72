/* Whole runs taken in turns by a spawner that adds nothing of its own: posix_spawn and wait4,
 * output to /dev/null, each round running every command once in a fresh random order. Prints
 * each command's min/median/max wall time and its median's ratio to the last command's, and
 * the median of the children's page faults (minor) from wait4's rusage.
 * Usage: spawn_runs ROUNDS COMMAND... REFERENCE_COMMAND  (run where robot-sim serves) */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, compare);
  return v[n / 2];
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: spawn_runs ROUNDS COMMAND... REFERENCE_COMMAND\n");
    return 2;
  }
  const int rounds = atoi(argv[1]), k = argc - 2, warmup = rounds / 25 > 5 ? rounds / 25 : 5;
  double* ms = calloc((size_t)(rounds * k), sizeof *ms);
  double* faults = calloc((size_t)(rounds * k), sizeof *faults);
  int* order = calloc((size_t)k, sizeof *order);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  srand((unsigned)time(NULL));
  for (int r = 0; r < rounds + warmup; ++r) {
    for (int i = 0; i < k; ++i) order[i] = i;
    for (int i = k - 1; i > 0; --i) {
      const int j = rand() % (i + 1), t = order[i];
      order[i] = order[j];
      order[j] = t;
    }
    for (int i = 0; i < k; ++i) {
      const int c = order[i];
      char* args[] = {argv[2 + c], NULL};
      struct timespec a, b;
      struct rusage use;
      int status = 0;
      pid_t pid;
      clock_gettime(CLOCK_MONOTONIC, &a);
      if (posix_spawn(&pid, argv[2 + c], &quiet, NULL, args, environ) != 0 ||
          wait4(pid, &status, 0, &use) != pid) {
        perror(argv[2 + c]);
        return 1;
      }
      clock_gettime(CLOCK_MONOTONIC, &b);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s failed in round %d\n", argv[2 + c], r);
        return 1;
      }
      if (r >= warmup) {
        ms[c * rounds + r - warmup] =
            (double)(b.tv_sec - a.tv_sec) * 1e3 + (double)(b.tv_nsec - a.tv_nsec) / 1e6;
        faults[c * rounds + r - warmup] = (double)use.ru_minflt;
      }
    }
  }
  const double reference = median(ms + (k - 1) * rounds, rounds);
  for (int c = 0; c < k; ++c) {
    double* v = ms + c * rounds;
    const double m = median(v, rounds);
    printf("spawned %-40s min %.3f median %.3f max %.3f ms  ratio %.3f  minor faults %.0f\n",
           argv[2 + c], v[0], m, v[rounds - 1], m / reference, median(faults + c * rounds, rounds));
  }
  return 0;
}
