/* The floor for a program that posts with libcurl: it initialises the
 * library and makes one handle, and does nothing else. With -status it
 * prints its own memory lines from /proc/self/status before it exits. */
#include <curl/curl.h>
#include <stdio.h>
#include <string.h>

static void print_status(void) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  if (f == NULL) return;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0 || strncmp(line, "VmRSS:", 6) == 0 ||
        strncmp(line, "RssAnon:", 8) == 0) {
      fputs(line, stdout);
    }
  }
  fclose(f);
}

int main(int argc, char** argv) {
  CURL* easy;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  easy = curl_easy_init();
  if (easy == NULL) return 1;
  if (argc > 1 && strcmp(argv[1], "-status") == 0) print_status();
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  return 0;
}
