/* The floor of one post of run mode: libcurl alone making the agent's own
 * request once a second. One easy handle set up once, the URL parsed once
 * and handed over as a URL handle, the body and the header lines the agent
 * sent (a file bench_server -dump wrote: the request line, header lines,
 * a blank line, the body), a timerfd at 1 s. It posts N times, then ends.
 * With -multi each post goes through a multi handle of the program's own,
 * as the agent's do (curl_easy_perform drives one that libcurl makes with
 * far smaller tables), so that what that choice costs inside libcurl shows
 * apart from the agent's own work.
 *
 * -nocapath sets no CA directory (CURLOPT_CAPATH NULL; Debian's libcurl
 * sets /etc/ssl/certs by default), so that libcurl keeps the CA store it
 * built for the next connections instead of parsing the file again at each.
 * -every S posts every S seconds instead of every second, and -tick T wakes
 * up every T seconds as well without posting (the agent's flush period), so
 * that the floor of an idle deployment wakes up as often as the agent does;
 * -at-start makes the first of the N posts at once, as the agent posts its
 * first inventory at start, so that what is built once for the first
 * connection (the CA store) is not paid in the idle window.
 *
 *   peer_curl_floor [-multi] [-nocapath] [-every S] [-tick T] [-at-start]
 *                   URL REQUEST-FILE N [CAFILE] */
#include <curl/curl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/timerfd.h>
#include <unistd.h>

static char request[1 << 20];

static size_t drop(char* data, size_t size, size_t count, void* user) {
  (void)data;
  (void)user;
  return size * count;
}

/* The agent's header lines (from `line` on) but the ones libcurl writes
 * itself; the body follows the blank line. */
static struct curl_slist* headers_of(char* line, char** body) {
  struct curl_slist* list = NULL;
  char* end;
  while ((end = strchr(line, '\n')) != NULL && end != line) {
    *end = '\0';
    if (strncasecmp(line, "host:", 5) != 0 && strncasecmp(line, "content-length:", 15) != 0)
      list = curl_slist_append(list, line);
    line = end + 1;
  }
  *body = line + 1;
  /* Never sent: the agent asks libcurl to leave them out. */
  list = curl_slist_append(list, "Expect:");
  return curl_slist_append(list, "Accept:");
}

/* One post through `multi`: the transfer driven to its end, then detached. */
static void perform_on(CURLM* multi, CURL* easy) {
  int running = 1, left;
  curl_multi_add_handle(multi, easy);
  for (;;) {
    curl_multi_perform(multi, &running);
    if (!running) break;
    curl_multi_poll(multi, NULL, 0, 1000, NULL);
  }
  while (curl_multi_info_read(multi, &left) != NULL) {
  }
  curl_multi_remove_handle(multi, easy);
}

static int ticker(long seconds) {
  struct itimerspec schedule = {{0, 0}, {0, 0}};
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  schedule.it_interval.tv_sec = schedule.it_value.tv_sec = seconds;
  if (fd >= 0) timerfd_settime(fd, 0, &schedule, NULL);
  return fd;
}

/* Waits for the next post's tick, reading the wake-up ticks between; with
 * no wake-up timer, a blocking read alone, so that the figure a post holds
 * no poll of the floor's own. */
static int wait_post(int post_timer, int tick_timer) {
  struct pollfd fds[2] = {{post_timer, POLLIN, 0}, {tick_timer, POLLIN, 0}};
  uint64_t ticks;
  if (tick_timer < 0) return read(post_timer, &ticks, sizeof ticks) == sizeof ticks;
  for (;;) {
    if (poll(fds, 2, -1) <= 0) continue;
    if (fds[1].revents != 0 && read(tick_timer, &ticks, sizeof ticks) != sizeof ticks) return 0;
    if (fds[0].revents != 0) return read(post_timer, &ticks, sizeof ticks) == sizeof ticks;
  }
}

int main(int argc, char** argv) {
  struct curl_slist* headers;
  char* body;
  size_t size;
  long posts, i, every = 1, tick = 0;
  FILE* f;
  CURL* easy;
  CURLM* multi = NULL;
  CURLU* url;
  int timer, tick_timer = -1, own_multi = 0, no_capath = 0, at_start = 0;
  for (; argc > 1 && argv[1][0] == '-'; --argc, ++argv) {
    if (strcmp(argv[1], "-multi") == 0) {
      own_multi = 1;
    } else if (strcmp(argv[1], "-nocapath") == 0) {
      no_capath = 1;
    } else if (strcmp(argv[1], "-at-start") == 0) {
      at_start = 1;
    } else if (strcmp(argv[1], "-every") == 0 && argc > 2) {
      every = atol(argv[2]);
      --argc;
      ++argv;
    } else if (strcmp(argv[1], "-tick") == 0 && argc > 2) {
      tick = atol(argv[2]);
      --argc;
      ++argv;
    } else {
      return 2;
    }
  }
  if (every < 1) return 2;
  if (argc < 4 || (f = fopen(argv[2], "rb")) == NULL) return 2;
  size = fread(request, 1, sizeof request - 1, f);
  fclose(f);
  if ((body = strchr(request, '\n')) == NULL) return 2;
  posts = atol(argv[3]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  easy = curl_easy_init();
  if (own_multi) multi = curl_multi_init();
  url = curl_url();
  headers = headers_of(body + 1, &body);
  if (curl_url_set(url, CURLUPART_URL, argv[1], 0) != CURLUE_OK) return 2;
  curl_easy_setopt(easy, CURLOPT_CURLU, url);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)(request + size - body));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, drop);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
  if (argc > 4) curl_easy_setopt(easy, CURLOPT_CAINFO, argv[4]);
  if (no_capath) curl_easy_setopt(easy, CURLOPT_CAPATH, NULL);
  timer = ticker(every);
  if (tick > 0) tick_timer = ticker(tick);
  for (i = 0; i < posts; ++i) {
    if ((i > 0 || !at_start) && !wait_post(timer, tick_timer)) return 1;
    if (multi != NULL) {
      perform_on(multi, easy);
    } else {
      curl_easy_perform(easy);
    }
  }
  if (multi != NULL) curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  curl_url_cleanup(url);
  curl_slist_free_all(headers);
  curl_global_cleanup();
  return 0;
}
