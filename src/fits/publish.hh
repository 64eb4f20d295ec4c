// The internal side of qvpublish.h: inputs named by identity rather than by
// path, as the model knows the file it was read from.
#ifndef QUORVEL_FITS_PUBLISH_HH
#define QUORVEL_FITS_PUBLISH_HH

#include <sys/types.h>

#include <vector>

#include "qvpublish.h"

namespace quorvel::publish {

struct FileId {
  dev_t dev;
  ino_t ino;
};

// qv_output_check and qv_output_begin, for inputs known by identity.
int check(const char *path, int flags, const std::vector<FileId> &inputs, int *status);
qv_output *begin(const char *path, int flags, const std::vector<FileId> &inputs, int *status);

// The identities of input paths; one that cannot be reached names nothing
// that an output could be.
std::vector<FileId> ids_of(const char *const *inputs, int ninputs);

} // namespace quorvel::publish

#endif
