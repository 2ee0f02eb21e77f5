/* The plainest libcurl poster: one easy handle, the same body posted N
 * times with the same headers, the connection reused by libcurl itself.
 *
 *   peer_curl_post URL BODY-FILE N TOKEN
 *
 * Prints "rounds N failures F seconds S per_second R". */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

static int post(CURL* easy) {
  long status = 0;
  if (curl_easy_perform(easy) != CURLE_OK) return 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 299;
}

int main(int argc, char** argv) {
  long size = 0, rounds, i, failures = 0;
  char* body;
  char auth[512];
  struct curl_slist* headers = NULL;
  CURL* easy;
  double start, seconds;

  if (argc != 5) {
    fputs("usage: peer_curl_post URL BODY-FILE N TOKEN\n", stderr);
    return 2;
  }
  rounds = atol(argv[3]);
  body = read_file(argv[2], &size);
  if (body == NULL || rounds <= 0) return 2;
  snprintf(auth, sizeof auth, "Authorization: Bearer %s", argv[4]);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  easy = curl_easy_init();
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, auth);
  curl_easy_setopt(easy, CURLOPT_URL, argv[1]);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)size);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, drop);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);

  if (!post(easy)) { /* opens the connection, as the other posters do */
    fputs("peer_curl_post: first post failed\n", stderr);
    return 1;
  }
  start = now();
  for (i = 0; i < rounds; ++i) {
    if (!post(easy)) ++failures;
  }
  seconds = now() - start;
  printf("rounds %ld failures %ld seconds %.3f per_second %.1f\n", rounds, failures, seconds,
         (double)rounds / seconds);

  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  free(body);
  return failures == 0 ? 0 : 1;
}
