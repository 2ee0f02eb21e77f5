/* The floor for an idle agent: a loop that sleeps on two timerfds with the
 * agent's default periods (5 s and 300 s) and reads each tick, nothing
 * more. It ends by itself after an hour, or at SIGTERM.
 *
 *   peer_idle_timerfd [MiB]
 *
 * With MiB it first makes that much private memory resident (and keeps it):
 * on this kind of virtual machine a wake-up costs more the more memory a
 * process has resident, so this gives the loop the agent's size. */
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

static int ticker(time_t seconds) {
  struct itimerspec schedule = {{seconds, 0}, {seconds, 0}};
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd >= 0) timerfd_settime(fd, 0, &schedule, NULL);
  return fd;
}

static volatile char* resident;

static void make_resident(long mib) {
  size_t size = (size_t)mib << 20, i;
  char* p = malloc(size);
  if (p == NULL) return;
  for (i = 0; i < size; i += 4096) p[i] = 1;
  resident = p;
}

int main(int argc, char** argv) {
  struct pollfd fds[2];
  uint64_t ticks;
  time_t end = time(NULL) + 3600;
  int i;
  if (argc > 1) make_resident(atol(argv[1]));
  fds[0].fd = ticker(5);
  fds[1].fd = ticker(300);
  fds[0].events = fds[1].events = POLLIN;
  if (fds[0].fd < 0 || fds[1].fd < 0) return 1;
  while (time(NULL) < end) {
    if (poll(fds, 2, -1) <= 0) continue;
    for (i = 0; i < 2; ++i) {
      if (fds[i].revents != 0 && read(fds[i].fd, &ticks, sizeof ticks) < 0) return 1;
    }
  }
  return 0;
}
