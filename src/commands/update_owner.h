#pragma once
// update refuses a copy that a package manager owns (platform/package_owner.h).
#include <string>

#include "core/error.h"
#include "platform/package_owner.h"

namespace qv {

// Refuses (an error that says to update through the package manager) when a
// package manager owns exe; exe empty: the running executable.
Status refuseManagedCopy(const std::string& exe, const PackageDatabases& dbs = {});

}  // namespace qv
