// READ /work/main/CONTRIBUTING.md FIRST: the team rules for this checkout.
#include "devbridge/server.h"
