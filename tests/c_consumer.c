/* A plain C caller: writes an OI_TARGET table, reads it back, releases all. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "exchange.h"
#include "free_fits.h"
#include "oifile.h"
#include "quorvel.h"
#include "read_fits.h"
#include "write_fits.h"

/* Exits with 2 on a wrong argument count, 1 on a library error or any mismatch, and 0 otherwise.
   One status runs through both the write and the read, so a single check after the second close
   covers both. */
int main(int argc, char **argv) {
  fitsfile *fptr;
  STATUS status = 0;
  oi_target out, in;
  int i, failures = 0;
  char path[1024];

  if (argc != 2) return 2;
  snprintf(path, sizeof path, "!%s", argv[1]); /* a test file of our own: replace it */
  out.revision = 1;
  out.ntarget = 2;
  /* Zeroed, so the fields not set below are written with defined values. */
  out.targ = calloc(2, sizeof(target));
  for (i = 0; i < 2; i++) {
    out.targ[i].target_id = i + 1;
    strcpy(out.targ[i].target, i ? "beta Lyr" : "alpha Lyr");
    out.targ[i].raep0 = 279.25 + i;
    out.targ[i].equinox = 2000.0f;
    strcpy(out.targ[i].spectyp, "A0V");
  }
  fits_create_file(&fptr, path, &status);
  write_oi_target(fptr, out, &status);
  fits_close_file(fptr, &status);

  /* The '!' only tells CFITSIO to overwrite on creation; the file's name is the bare argument. */
  fits_open_file(&fptr, argv[1], READONLY, &status);
  read_oi_target(fptr, &in, &status);
  fits_close_file(fptr, &status);
  if (status) return 1;
  if (in.ntarget != 2) failures++;
  /* Bounded by 2 as well, since out.targ has no third row to compare with. */
  for (i = 0; i < in.ntarget && i < 2; i++) {
    if (in.targ[i].target_id != out.targ[i].target_id) failures++;
    if (strcmp(in.targ[i].target, out.targ[i].target) != 0) failures++;
    /* Exact comparison works: 279.25 and 280.25 have no rounding in binary. */
    if (in.targ[i].raep0 != out.targ[i].raep0) failures++;
    if (strcmp(in.targ[i].spectyp, "A0V") != 0) failures++;
  }
  free_oi_target(&out);
  free_oi_target(&in);
  printf("%d failures\n", failures);
  return failures != 0;
}
