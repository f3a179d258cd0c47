/* libopendkim verifies every file given, the key record handed over from
 * memory (no DNS). Prints the seconds taken; exits 1 when a message fails.
 *   opendkim_verify "KEY RECORD" FILE...  */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <opendkim/dkim.h>

/* The key record text taken from argv[1]; lookup hands this same record back for every signature,
   whatever its domain or selector. */
static const char *record;

static DKIM_CBSTAT lookup(DKIM *dkim, DKIM_SIGINFO *sig, unsigned char *buf, size_t buflen) {
  (void)dkim;
  (void)sig;
  /* A record needs strlen + 1 bytes with its terminating NUL, so one of exactly buflen characters
     is already refused. */
  if (strlen(record) >= buflen) return DKIM_CBSTAT_ERROR;
  strcpy((char *)buf, record);
  return DKIM_CBSTAT_CONTINUE;
}

static unsigned char *read_file(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  *size = (size_t)ftell(f);
  fseek(f, 0, SEEK_SET);
  /* At least one byte is asked for, so an empty file still yields a non-NULL buffer and NULL keeps
     meaning failure. */
  unsigned char *data = malloc(*size ? *size : 1);
  if (data && fread(data, 1, *size, f) != *size) {
    free(data);
    data = NULL;
  }
  fclose(f);
  return data;
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  record = argv[1];
  int count = argc - 2, bad = 0;
  unsigned char **data = calloc((size_t)count, sizeof *data);
  size_t *sizes = calloc((size_t)count, sizeof *sizes);
  /* Every file is read before the clock starts, so the printed seconds cover the verification
     alone, not the reading. */
  for (int i = 0; i < count; ++i) {
    data[i] = read_file(argv[i + 2], &sizes[i]);
    if (!data[i]) {
      perror(argv[i + 2]);
      return 2;
    }
  }
  DKIM_LIB *lib = dkim_init(NULL, NULL);
  dkim_set_key_lookup(lib, lookup);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0; i < count; ++i) {
    DKIM_STAT status;
    DKIM *dkim = dkim_verify(lib, (unsigned char *)"bench", NULL, &status);
    dkim_chunk(dkim, data[i], sizes[i]);
    /* The NULL, zero-length chunk tells the library that the message is complete before dkim_eom. */
    dkim_chunk(dkim, NULL, 0);
    /* Any result other than DKIM_STAT_OK counts as a failed message, and one such message makes
       the exit code 1. */
    if (dkim_eom(dkim, NULL) != DKIM_STAT_OK) ++bad;
    dkim_free(dkim);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  printf("%.6f\n", (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9);
  dkim_close(lib);
  return bad ? 1 : 0;
}
