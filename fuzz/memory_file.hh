// The fuzz targets' input as a file that readers open by name.
#ifndef QUORVEL_FUZZ_MEMORY_FILE_HH
#define QUORVEL_FUZZ_MEMORY_FILE_HH

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The bytes go to an anonymous in-memory file, opened by name through
// CFITSIO's disk driver as any file. (Its memory driver is no stand-in: it
// reads past the buffer it is given and takes the file to be as long as its
// headers claim.) An input of odd length is a file cut inside a block, as it
// stands; one of even length gets zeros up to a whole block, so that
// mutations that change the length still reach the later stages.
// Returns the descriptor (the caller closes it) and sets `path`; or -1 with
// `why` saying what failed.
inline int memory_file(const char *name, const uint8_t *data, size_t size, std::string &path,
                       const char *&why) {
  static std::vector<uint8_t> zeros(2880, 0);
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) {
    why = "memfd_create failed";
    return -1;
  }
  size_t tail = size % 2 ? 0 : (2880 - size % 2880) % 2880;
  if (write(fd, data, size) != static_cast<ssize_t>(size) ||
      write(fd, zeros.data(), tail) != static_cast<ssize_t>(tail)) {
    why = "cannot write the input";
    return -1;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "/proc/self/fd/%d", fd);
  path = buf;
  return fd;
}

#endif
