/* A small static program packed into the docker tests' image.
 *   test_tool streams OUT ERR   writes OUT to stdout and ERR to stderr, then waits for a signal
 *   test_tool count             reads stdin to its end and prints "<bytes> <sum of bytes>"
 *   test_tool ticker            prints a line every 50 ms until stopped
 *   test_tool wait              waits for a signal */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop;
static void onSignal(int s) { (void)s; stop = 1; }

int main(int argc, char** argv) {
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  const char* mode = argc > 1 ? argv[1] : "wait";
  if (strcmp(mode, "streams") == 0 && argc > 3) {
    printf("%s\n", argv[2]);
    fflush(stdout);
    fprintf(stderr, "%s\n", argv[3]);
    fflush(stderr);
  } else if (strcmp(mode, "count") == 0) {
    unsigned long long n = 0, sum = 0;
    unsigned char buf[65536];
    ssize_t k;
    while ((k = read(0, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < k; i++) sum += buf[i];
      n += (unsigned long long)k;
    }
    printf("%llu %llu\n", n, sum);
    return 0;
  } else if (strcmp(mode, "ticker") == 0) {
    for (int i = 0; !stop && i < 20 * 600; i++) {
      printf("tick %d\n", i);
      fflush(stdout);
      struct timespec ts = {0, 50 * 1000 * 1000};
      nanosleep(&ts, NULL);
    }
    return 0;
  }
  while (!stop) pause();
  return 0;
}
