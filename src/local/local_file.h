#pragma once
// One local regular file as the index lists it.
#include <cstdint>
#include <string>

#include "core/textutil.h"

namespace qv {

// Kept small: an index of a million files holds a million of these. The
// path to open a file with is not kept whole in each record but made when
// it is needed from the folder every record of an index shares (a million
// paths were as many allocations and some 60 MB).
struct LocalFile {
  // Relative to the indexed folder, elements joined by "/" whatever the
  // system separator; for a single indexed file its base name. Never empty,
  // never begins or ends with "/".
  std::string rel;
  int64_t size = 0;  // as listed
  SysTime mtime{};   // as listed
  // Empty after indexing; 64 lower-case hex digits of SHA-256 once hashed.
  std::string sha;

  // The path to open the file with: the folder's path, "/" and rel; or the
  // path set whole.
  std::string abs() const;
  // rel lies beneath this folder ("/"-separated, as the index walked it),
  // or (whole) the file is opened at this path whatever rel is: a file
  // indexed on its own, through a link perhaps. `interned` comes from
  // internPath.
  // rel lies beneath the indexed folder, and the file is opened beneath it
  // (LocalSource), never by abs().
  bool beneathFolder() const { return base_ != nullptr && !whole_; }
  void setBase(const std::string* interned, bool whole) {
    base_ = interned;
    whole_ = whole;
  }

 private:
  // A folder or a whole path, interned: it lives as long as the process
  // and is shared by every record that names it.
  const std::string* base_ = nullptr;
  bool whole_ = false;  // base_ is the file's own path
};

// The one copy of path kept for the process's life (an index's folder, a
// file named on its own): records point at it instead of each holding the
// text.
const std::string* internPath(const std::string& path);

// A record for the file at path (set whole), as tests and single files
// make them.
LocalFile localFileAt(std::string rel, const std::string& path, int64_t size = 0,
                      SysTime mtime = {});

}  // namespace qv
