#include "devbridge/server.h"
