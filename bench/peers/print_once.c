/* The floor for `agent -once` with the defaults, which makes no events
 * client and so never initialises libcurl: read the host name and the
 * clock, write a start record, one inventory line and an end record to
 * standard output, exit. Linked with libcurl like the agent, so the cost
 * of loading it is on both sides, but it never calls it. */
#include <stdio.h>
#include <time.h>
#include <unistd.h>

static void stamp(char* out, size_t size, int local) {
  struct timespec ts;
  struct tm tm;
  char day[32];
  clock_gettime(CLOCK_REALTIME, &ts);
  if (local) {
    localtime_r(&ts.tv_sec, &tm);
  } else {
    gmtime_r(&ts.tv_sec, &tm);
  }
  strftime(day, sizeof day, "%Y-%m-%dT%H:%M:%S", &tm);
  snprintf(out, size, "%s.%09ldZ", day, ts.tv_nsec);
}

int main(void) {
  char host[256] = "";
  char now[64];
  gethostname(host, sizeof host - 1);
  stamp(now, sizeof now, 1);
  printf(
      "{\"time\":\"%s\",\"level\":\"INFO\",\"msg\":\"agent starting\","
      "\"version\":\"0.1.0\"}\n",
      now);
  stamp(now, sizeof now, 0);
  printf(
      "{\"host\":{\"Hostname\":\"%s\",\"InstanceID\":\"\",\"PublicIP\":\"\",\"OS\":\"linux\","
      "\"Labels\":{}},\"raw\":{\"agent_component\":\"inventory\"},"
      "\"severity\":\"informational\",\"time\":\"%s\",\"type\":\"host.inventory\"}\n",
      host, now);
  stamp(now, sizeof now, 1);
  printf(
      "{\"time\":\"%s\",\"level\":\"INFO\",\"msg\":\"agent once complete\","
      "\"profile\":\"thin\"}\n",
      now);
  return fflush(stdout) == 0 ? 0 : 1;
}
