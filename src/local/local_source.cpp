#include "local/local_source.h"

#include <cerrno>

#include "local/beneath.h"

namespace qv {

Result<std::unique_ptr<File>> LocalSource::open(const LocalFile& f) const {
  if (!f.beneathFolder()) return fs_->open(f.abs(), OpenMode::readRegular);
  // Never by abs(): that path is resolved afresh at each open, through
  // whatever links are on it by then.
  if (!root_) return err(sysError("open " + f.abs(), EBADF));
  Result<std::unique_ptr<File>> got = root_->openBeneath(f.rel, OpenMode::readRegular);
  if (got) return got;
  const int e = got.error().sysErrno();
  if (e == ELOOP || e == ENOTDIR || e == EXDEV)
    return err(explainBeneath(*root_, f.rel, got.error(), "a push", false));
  return got;
}

}  // namespace qv
