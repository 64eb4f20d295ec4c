// The dataset container, its summary, table copies and whole-file I/O.
#include "oifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "free_fits.h"
#include "read_fits.h"
#include "tables.hh"
#include "write_fits.h"

using namespace quorvel;

extern "C" {
// One text buffer serves both format_oi_fits_summary and format_oi_filter. It is created on first
// use and reused afterwards, so each call overwrites the text the last one returned.
GString *pGStr = nullptr;
}

typedef void (*free_func)(gpointer);

// Releases a dataset's list in two steps per table: internalFree lets go of what the table owns,
// then free() takes the struct itself, so each struct must come from the malloc family. A null
// internalFree skips the first step.
static void free_list(GList *list, free_func internalFree) {
  for (GList *link = list; link != nullptr; link = link->next) {
    if (internalFree != nullptr) internalFree(link->data);
    free(link->data);
  }
  g_list_free(list);
}

// A release function as a free_func: calling it through a pointer of another
// function type would be undefined.
template <typename Table, void (*releaseTable)(Table *)>
static void release(gpointer table) {
  releaseTable(static_cast<Table *>(table));
}

// Linear search in list order, so the first of several tables with the same ARRNAME wins. A miss
// is logged and gives null. read_stage uses this to fill the hash that later lookups go through.
static oi_array *find_oi_array(const oi_fits *pOi, const char *arrname) {
  for (GList *link = pOi->arrayList; link != nullptr; link = link->next) {
    oi_array *pArray = static_cast<oi_array *>(link->data);
    if (strcmp(pArray->arrname, arrname) == 0) return pArray;
  }
  g_log(nullptr, G_LOG_LEVEL_WARNING, "Missing OI_ARRAY with ARRNAME=%s", arrname);
  return nullptr;
}

static oi_wavelength *find_oi_wavelength(const oi_fits *pOi, const char *insname) {
  for (GList *link = pOi->wavelengthList; link != nullptr; link = link->next) {
    oi_wavelength *pWave = static_cast<oi_wavelength *>(link->data);
    if (strcmp(pWave->insname, insname) == 0) return pWave;
  }
  g_log(nullptr, G_LOG_LEVEL_WARNING, "Missing OI_WAVELENGTH with INSNAME=%s", insname);
  return nullptr;
}

// Everything but the targets: shared by init_oi_fits and read_oi_fits.
static void init_lists(oi_fits *pOi) {
  pOi->numArray = pOi->numWavelength = pOi->numVis = pOi->numVis2 = pOi->numT3 = 0;
  pOi->arrayList = pOi->wavelengthList = nullptr;
  pOi->visList = pOi->vis2List = pOi->t3List = nullptr;
  // Neither hash has destroy functions: keys and values are borrowed from tables in the lists. An
  // entry is therefore good only as long as the table holding its name and the table it points to.
  pOi->arrayHash = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, nullptr);
  pOi->wavelengthHash = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, nullptr);
}

extern "C" {

// Overwrites every pointer without releasing it, so a dataset that already holds tables must go
// through free_oi_fits first.
void init_oi_fits(oi_fits *pOi) {
  init_lists(pOi);
  // An initialised dataset may be released at once.
  pOi->targets.revision = 1;
  pOi->targets.ntarget = 0;
  pOi->targets.targ = nullptr;
}

// The hashes own nothing, so destroying them leaves the tables to be released through the lists,
// once each. The struct's pointers keep their old values afterwards; it has to be initialised
// again before further use.
void free_oi_fits(oi_fits *pOi) {
  g_hash_table_destroy(pOi->arrayHash);
  g_hash_table_destroy(pOi->wavelengthHash);
  free_oi_target(&pOi->targets);
  free_list(pOi->arrayList, release<oi_array, free_oi_array>);
  free_list(pOi->wavelengthList, release<oi_wavelength, free_oi_wavelength>);
  free_list(pOi->visList, release<oi_vis, free_oi_vis>);
  free_list(pOi->vis2List, release<oi_vis2, free_oi_vis2>);
  free_list(pOi->t3List, release<oi_t3, free_oi_t3>);
}

// No name names no table (g_str_hash would read through a null pointer).
oi_array *oi_fits_lookup_array(const oi_fits *pOi, const char *arrname) {
  if (arrname == nullptr) return nullptr;
  // Null also comes back for a name that is present but has no table, because read_stage stores a
  // failed search as a null value.
  return static_cast<oi_array *>(g_hash_table_lookup(pOi->arrayHash, arrname));
}

oi_wavelength *oi_fits_lookup_wavelength(const oi_fits *pOi, const char *insname) {
  if (insname == nullptr) return nullptr;
  return static_cast<oi_wavelength *>(g_hash_table_lookup(pOi->wavelengthHash, insname));
}

// Finds a station by its sta_index value, not by its position in the array. The result points into
// the dataset's own table and must not be freed; an unknown array or station gives null.
element *oi_fits_lookup_element(const oi_fits *pOi, const char *arrname, int staIndex) {
  oi_array *pArray = oi_fits_lookup_array(pOi, arrname);
  if (pArray == nullptr) return nullptr;
  for (int i = 0; i < pArray->nelement; i++)
    if (pArray->elem[i].sta_index == staIndex) return &pArray->elem[i];
  return nullptr;
}

// Matches on target_id, which need not equal the position in the table. With duplicate ids the
// first one is returned.
target *oi_fits_lookup_target(const oi_fits *pOi, int targetId) {
  for (int i = 0; i < pOi->targets.ntarget; i++)
    if (pOi->targets.targ[i].target_id == targetId) return &pOi->targets.targ[i];
  return nullptr;
}

} // extern "C"

/* Summary */

static float get_min_wavelength(const oi_wavelength *pWave) {
  // The start value lies above any real wavelength in metres, so the first channel replaces it. A
  // table without channels returns 1e11 here and 0 from get_max_wavelength.
  float minWave = 1.0e11f;
  for (int i = 0; i < pWave->nwave; i++)
    if (pWave->eff_wave[i] < minWave) minWave = pWave->eff_wave[i];
  return minWave;
}

static float get_max_wavelength(const oi_wavelength *pWave) {
  float maxWave = 0.0f;
  for (int i = 0; i < pWave->nwave; i++)
    if (pWave->eff_wave[i] > maxWave) maxWave = pWave->eff_wave[i];
  return maxWave;
}

static void format_array_list_summary(GString *pGStr, GList *arrayList) {
  for (GList *link = arrayList; link != nullptr; link = link->next) {
    const oi_array *pArray = static_cast<const oi_array *>(link->data);
    g_string_append_printf(pGStr, "    ARRNAME='%s'  %d elements\n", pArray->arrname,
                           pArray->nelement);
  }
}

static void format_wavelength_list_summary(GString *pGStr, GList *waveList) {
  for (GList *link = waveList; link != nullptr; link = link->next) {
    const oi_wavelength *pWave = static_cast<const oi_wavelength *>(link->data);
    // Wavelengths are stored in metres and printed in nanometres: 2.2e-6 appears as 2200.0nm.
    g_string_append_printf(pGStr, "    INSNAME='%s'  %d channels  %7.1f-%7.1fnm\n",
                           pWave->insname, pWave->nwave,
                           static_cast<double>(get_min_wavelength(pWave)) * 1e9,
                           static_cast<double>(get_max_wavelength(pWave)) * 1e9);
  }
}

// The three data tables share their header layout and their entry.
template <typename Table>
static void format_data_list_summary(GString *pGStr, const char *heading, int count,
                                     GList *list) {
  // The heading is itself the printf format, so it must contain exactly one %d, which takes the
  // count.
  g_string_append_printf(pGStr, heading, count);
  for (GList *link = list; link != nullptr; link = link->next) {
    const Table *pTab = static_cast<const Table *>(link->data);
    g_string_append_printf(pGStr,
                           "    INSNAME='%s'  ARRNAME='%s'  DATE_OBS=%s\n"
                           "     %5ld records x %3d wavebands\n",
                           pTab->insname, pTab->arrname, pTab->date_obs, pTab->numrec,
                           pTab->nwave);
  }
}

extern "C" {

// Returns a pointer into the shared buffer pGStr. The caller must not free it, and must copy the
// text to keep it past the next summary or filter description.
const char *format_oi_fits_summary(const oi_fits *pOi) {
  if (pGStr == nullptr) pGStr = g_string_sized_new(512);
  g_string_assign(pGStr, "OIFITS data:\n");
  g_string_append_printf(pGStr, "  %d OI_ARRAY tables:\n", pOi->numArray);
  format_array_list_summary(pGStr, pOi->arrayList);
  g_string_append_printf(pGStr, "  %d OI_WAVELENGTH tables:\n", pOi->numWavelength);
  format_wavelength_list_summary(pGStr, pOi->wavelengthList);
  format_data_list_summary<oi_vis>(pGStr, "  %d OI_VIS tables:\n", pOi->numVis, pOi->visList);
  format_data_list_summary<oi_vis2>(pGStr, "  %d OI_VIS2 tables:\n", pOi->numVis2,
                                    pOi->vis2List);
  format_data_list_summary<oi_t3>(pGStr, "  %d OI_T3 tables:\n", pOi->numT3, pOi->t3List);
  return pGStr->str;
}

void print_oi_fits_summary(const oi_fits *pOi) { printf("%s", format_oi_fits_summary(pOi)); }

/* Copies */

oi_target *dup_oi_target(const oi_target *pInTab) {
  return static_cast<oi_target *>(copy_table(targetDesc, pInTab, sizeof(oi_target)));
}
// The copy is a separate heap struct. filter_all_oi_array places such copies in a dataset's list,
// where free_list releases their contents and then the struct.
oi_array *dup_oi_array(const oi_array *pInTab) {
  return static_cast<oi_array *>(copy_table(arrayDesc, pInTab, sizeof(oi_array)));
}
oi_wavelength *dup_oi_wavelength(const oi_wavelength *pInTab) {
  return static_cast<oi_wavelength *>(
      copy_table(wavelengthDesc, pInTab, sizeof(oi_wavelength)));
}
oi_vis *dup_oi_vis(const oi_vis *pInTab) {
  return static_cast<oi_vis *>(copy_table(visDesc, pInTab, sizeof(oi_vis)));
}
oi_vis2 *dup_oi_vis2(const oi_vis2 *pInTab) {
  return static_cast<oi_vis2 *>(copy_table(vis2Desc, pInTab, sizeof(oi_vis2)));
}
oi_t3 *dup_oi_t3(const oi_t3 *pInTab) {
  return static_cast<oi_t3 *>(copy_table(t3Desc, pInTab, sizeof(oi_t3)));
}

} // extern "C"

/* Whole-file reading and writing */

namespace {

// One stage of the whole-file read: every table of one kind, in file order.
// Returns false when the stage ended in a failure.
template <typename Table>
bool read_stage(fitsfile *fptr, oi_fits *pOi, const TableDesc &desc,
                STATUS (*readNext)(fitsfile *, Table *, STATUS *), GList **list,
                int *count, bool isData, STATUS *pStatus) {
  *count = 0;
  // Each stage starts again from the primary HDU, so tables of different kinds may be interleaved
  // in the file in any order.
  fits_movabs_hdu(fptr, 1, nullptr, pStatus);
  while (*pStatus == 0) {
    // Zeroed, so that a record the reader never touched releases safely.
    Table *pTab = static_cast<Table *>(xcalloc(1, sizeof(Table)));
    if (readNext(fptr, pTab, pStatus) != 0) {
      // The readers leave a failed table releasable; nothing of it is kept.
      release_table(desc, pTab);
      free(pTab);
      break;
    }
    *list = g_list_append(*list, pTab);
    ++*count;
    if (isData) {
      // Data tables share their header layout; reach it through oi_vis.
      oi_vis *pHead = reinterpret_cast<oi_vis *>(pTab);
      // ARRNAME may be empty in a data table and is then not looked up; INSNAME is looked up
      // regardless. The key is the data table's own name field, which lives as long as the
      // dataset's lists.
      if (pHead->arrname[0] != '\0' && oi_fits_lookup_array(pOi, pHead->arrname) == nullptr)
        g_hash_table_insert(pOi->arrayHash, pHead->arrname, find_oi_array(pOi, pHead->arrname));
      // When no wavelength table matches, a null value is stored. The next data table with that
      // name then finds null again, repeats the search and logs the warning once more.
      if (oi_fits_lookup_wavelength(pOi, pHead->insname) == nullptr)
        g_hash_table_insert(pOi->wavelengthHash, pHead->insname,
                            find_oi_wavelength(pOi, pHead->insname));
    }
  }
  // Running out of HDUs is the normal end of a stage. The status is cleared so that the next stage
  // can start; any other error stays set and stops the chain in read_open_oi_fits.
  if (*pStatus == END_OF_FILE) {
    *pStatus = 0;
    return true;
  }
  return false;
}

template <typename Table>
void write_list(fitsfile *fptr, GList *list,
                STATUS (*write)(fitsfile *, Table, int, STATUS *), STATUS *pStatus) {
  // EXTVER is counted per kind and in list order: three OI_VIS tables get 1, 2 and 3, and the
  // first OI_VIS2 table starts at 1 again.
  int extver = 1;
  for (GList *link = list; link != nullptr; link = link->next)
    write(fptr, *static_cast<Table *>(link->data), extver++, pStatus);
}

} // namespace

// read_stage reaches the names of all three data table types through an oi_vis pointer. This stops
// the build if a change to one struct moves either field.
static_assert(offsetof(oi_vis, arrname) == offsetof(oi_vis2, arrname) &&
                  offsetof(oi_vis, arrname) == offsetof(oi_t3, arrname) &&
                  offsetof(oi_vis, insname) == offsetof(oi_vis2, insname) &&
                  offsetof(oi_vis, insname) == offsetof(oi_t3, insname),
              "data tables share their header layout");

// With an error already in *pStatus it returns before touching pOi. Otherwise pOi is initialised
// first, and after a failure it holds the tables read so far, which the caller releases with
// free_oi_fits.
STATUS quorvel::read_open_oi_fits(fitsfile *fptr, oi_fits *pOi, STATUS *pStatus) {
  if (*pStatus) return *pStatus;
  init_lists(pOi);
  // Empty before reading, so the dataset releases safely after any failure.
  pOi->targets.revision = 0;
  pOi->targets.ntarget = 0;
  pOi->targets.targ = nullptr;
  read_oi_target(fptr, &pOi->targets, pStatus);
  // The order matters: arrays and wavelengths must be in their lists before any data stage runs,
  // since those stages resolve ARRNAME and INSNAME against them. The && chain stops at the first
  // stage that fails.
  if (*pStatus == 0 &&
      read_stage<oi_array>(fptr, pOi, arrayDesc, read_next_oi_array, &pOi->arrayList,
                           &pOi->numArray, false, pStatus) &&
      read_stage<oi_wavelength>(fptr, pOi, wavelengthDesc, read_next_oi_wavelength,
                                &pOi->wavelengthList, &pOi->numWavelength, false, pStatus) &&
      read_stage<oi_vis>(fptr, pOi, visDesc, read_next_oi_vis, &pOi->visList, &pOi->numVis,
                         true, pStatus) &&
      read_stage<oi_vis2>(fptr, pOi, vis2Desc, read_next_oi_vis2, &pOi->vis2List,
                          &pOi->numVis2, true, pStatus)) {
    read_stage<oi_t3>(fptr, pOi, t3Desc, read_next_oi_t3, &pOi->t3List, &pOi->numT3, true,
                      pStatus);
  }
  return *pStatus;
}

// Appends the whole dataset to an open file and leaves closing it to the caller, whatever the
// status. The dataset is only read.
STATUS quorvel::write_open_oi_fits(fitsfile *fptr, const oi_fits &oi, STATUS *pStatus) {
  write_oi_target(fptr, oi.targets, pStatus);
  write_list<oi_array>(fptr, oi.arrayList, write_oi_array, pStatus);
  write_list<oi_wavelength>(fptr, oi.wavelengthList, write_oi_wavelength, pStatus);
  write_list<oi_vis>(fptr, oi.visList, write_oi_vis, pStatus);
  write_list<oi_vis2>(fptr, oi.vis2List, write_oi_vis2, pStatus);
  write_list<oi_t3>(fptr, oi.t3List, write_oi_t3, pStatus);
  return *pStatus;
}

namespace {

// CFITSIO inflates a gzip file into a block of the size its trailer claims
// (modulo 2^32, so a claim below the file's size is taken as 2^32 more).
// Deflate makes at most 1032 bytes of one, so a larger claim is a lie that
// would cost gigabytes: refused before CFITSIO allocates. Names that are no
// regular file (CFITSIO's extended syntax among them) are left to CFITSIO.
bool gzip_claim_impossible(const char *filename) {
  // O_NONBLOCK keeps the open from hanging when the name is a FIFO without a writer; the S_ISREG
  // test below then passes over it.
  int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A name that cannot be opened here is not refused; fits_open_file gets to interpret it or
  // report the error.
  if (fd < 0) return false;
  struct stat st;
  unsigned char head[2] = {0, 0}, tail[4] = {0, 0, 0, 0};
  bool lie = false;
  // Shorter than a gzip member (18 bytes), CFITSIO still takes the last four
  // for the claim.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 4 &&
      pread(fd, head, 2, 0) == 2 && head[0] == 0x1f && head[1] == 0x8b &&
      pread(fd, tail, 4, st.st_size - 4) == 4) {
    // The trailer's size is little-endian, so bytes 00 00 10 00 give 0x100000, or 1048576. The top
    // byte is widened before its shift, since shifting it as an int could reach the sign bit.
    uint64_t claim = tail[0] | tail[1] << 8 | tail[2] << 16 | uint64_t(tail[3]) << 24;
    // Example: a 5000000-byte file claiming 1000 is taken as 4294968296. That is below its limit
    // of about 5.16e9, so it passes.
    if (claim < uint64_t(st.st_size)) claim += uint64_t(1) << 32;
    // For a 100-byte file the limit is 1032 * 100 + 65536 = 168736 bytes. The constant leaves room
    // for very small files.
    lie = claim > 1032 * uint64_t(st.st_size) + 65536;
  }
  close(fd);
  return lie;
}

} // namespace

extern "C" {

// pOi is initialised only once the file has been opened. If opening fails, or the status was
// already set, its contents are as the caller left them and must not be released on the strength
// of this call.
STATUS read_oi_fits(const char *filename, oi_fits *pOi, STATUS *pStatus) {
  if (*pStatus) return *pStatus;
  fitsfile *fptr = nullptr;
  // CFITSIO reads through a null name.
  if (filename == nullptr) {
    fits_write_errmsg("read_oi_fits: no file name (a null pointer)");
    *pStatus = FILE_NOT_OPENED;
  } else if (gzip_claim_impossible(filename)) {
    fits_write_errmsg("read_oi_fits: gzip data that claims more than it can inflate to");
    *pStatus = FILE_NOT_OPENED;
  }
  // CFITSIO functions return at once when the status is already set, so a name refused above is
  // not opened and all failures leave through the same path.
  fits_open_file(&fptr, filename, READONLY, pStatus);
  if (*pStatus == 0) {
    read_open_oi_fits(fptr, pOi, pStatus);
    // Closing gets a status of its own so that it cannot hide an earlier read error; its error is
    // reported only when reading succeeded.
    STATUS closeStatus = 0;
    fits_close_file(fptr, &closeStatus);
    if (*pStatus == 0) *pStatus = closeStatus;
  }
  report_failure("read_oi_fits", *pStatus);
  return *pStatus;
}

// The dataset comes by value, but that copies only the outer struct: the tables are shared with
// the caller, who still owns them.
STATUS write_oi_fits(const char *filename, oi_fits oi, STATUS *pStatus) {
  if (*pStatus) return *pStatus;
  fitsfile *fptr = nullptr;
  if (filename == nullptr) {
    fits_write_errmsg("write_oi_fits: no file name (a null pointer)");
    *pStatus = FILE_NOT_CREATED;
  }
  // CFITSIO refuses to create a file that already exists unless the name starts with an
  // exclamation mark.
  fits_create_file(&fptr, filename, pStatus);
  if (*pStatus == 0) {
    write_open_oi_fits(fptr, oi, pStatus);
    // Closing flushes CFITSIO's buffers, so data can still fail to reach the disk here. Such an
    // error becomes the result when the writing itself went well.
    STATUS closeStatus = 0;
    fits_close_file(fptr, &closeStatus);
    if (*pStatus == 0) *pStatus = closeStatus;
  }
  report_failure("write_oi_fits", *pStatus);
  return *pStatus;
}

} // extern "C"
