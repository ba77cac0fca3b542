#pragma once
// errno names that not every C library has. MinGW's lacks EDQUOT: the name
// takes the value Windows gives it among its socket errors (WSAEDQUOT),
// which no file call returns; an exceeded quota comes back as ENOSPC there.
#include <cerrno>

#ifndef EDQUOT
#define EDQUOT 10069
#endif
