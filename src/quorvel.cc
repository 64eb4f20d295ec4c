// Filtering and the command-line option group (to come).
#include "quorvel.h"
