/* The plainest libcurl poster: one easy handle set up once, the same body
 * posted N times with the agent's request headers, the connection reused by
 * libcurl itself. HTTP/2 when a TLS server offers it, as the agent asks.
 *
 *   peer_curl_post [-cafile FILE] [-capath DIRS] [-every-ms M] URL BODY-FILE N TOKEN
 *
 * -cafile, -capath: the roots to verify a TLS server against (the agent
 * takes them from SSL_CERT_FILE and SSL_CERT_DIR). -every-ms: one post every M ms, as the agent's
 * flush ticker does, instead of back to back; a failed post is then counted, not fatal. Prints
 * "rounds N failures F seconds S per_second R cpu_us_per_post C first_cpu_us P" (C: user and system
 * CPU time of the process, every thread; P: that of the first post, which sets up the first TLS
 * context). */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static size_t drop(char* data, size_t size, size_t count, void* user) {
  (void)data;
  (void)user;
  return size * count;
}

static char* read_file(const char* path, long* size) {
  FILE* f = fopen(path, "rb");
  char* data;
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  *size = ftell(f);
  fseek(f, 0, SEEK_SET);
  data = malloc((size_t)*size + 1);
  if (data != NULL && fread(data, 1, (size_t)*size, f) != (size_t)*size) {
    free(data);
    data = NULL;
  }
  fclose(f);
  return data;
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double cpu_seconds(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

static int post(CURL* easy) {
  long status = 0;
  if (curl_easy_perform(easy) != CURLE_OK) return 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 299;
}

int main(int argc, char** argv) {
  long size = 0, rounds, i, failures = 0, every_ms = 0;
  const char* cafile = NULL;
  const char* capath = NULL;
  char* body;
  char auth[512];
  struct curl_slist* headers = NULL;
  CURL* easy;
  double start, seconds, cpu, first;
  int arg = 1;

  for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
    if (strcmp(argv[arg], "-cafile") == 0) {
      cafile = argv[arg + 1];
    } else if (strcmp(argv[arg], "-capath") == 0) {
      capath = argv[arg + 1];
    } else if (strcmp(argv[arg], "-every-ms") == 0) {
      every_ms = atol(argv[arg + 1]);
    } else {
      break;
    }
  }
  if (argc - arg != 4) {
    fputs(
        "usage: peer_curl_post [-cafile FILE] [-capath DIRS] [-every-ms M] URL BODY-FILE N "
        "TOKEN\n",
        stderr);
    return 2;
  }
  rounds = atol(argv[arg + 2]);
  body = read_file(argv[arg + 1], &size);
  if (body == NULL || rounds <= 0) return 2;
  snprintf(auth, sizeof auth, "Authorization: Bearer %s", argv[arg + 3]);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  easy = curl_easy_init();
  /* The agent's request headers: no "Expect: 100-continue" round trip, no
   * "Accept", gzip allowed. */
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, auth);
  headers = curl_slist_append(headers, "Accept-Encoding: gzip");
  headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(easy, CURLOPT_URL, argv[arg]);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "halvorne-agent/0.1.0");
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)size);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, drop);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_2TLS);
  if (cafile != NULL) curl_easy_setopt(easy, CURLOPT_CAINFO, cafile);
  if (capath != NULL) curl_easy_setopt(easy, CURLOPT_CAPATH, capath);

  first = cpu_seconds();
  if (!post(easy) && every_ms == 0) { /* opens the connection, as the other posters do */
    fputs("peer_curl_post: first post failed\n", stderr);
    return 1;
  }
  first = cpu_seconds() - first;
  start = now();
  cpu = cpu_seconds();
  for (i = 0; i < rounds; ++i) {
    if (every_ms > 0) sleep_ms(every_ms);
    if (!post(easy)) ++failures;
  }
  seconds = now() - start;
  cpu = cpu_seconds() - cpu;
  printf(
      "rounds %ld failures %ld seconds %.3f per_second %.1f cpu_us_per_post %.2f first_cpu_us "
      "%.0f\n",
      rounds, failures, seconds, (double)rounds / seconds, cpu * 1e6 / (double)rounds, first * 1e6);

  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  free(body);
  return failures == 0 || every_ms > 0 ? 0 : 1;
}
