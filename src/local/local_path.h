#pragma once
// Where a file of the bridge lands on this machine. A pull (and a verify)
// maps each remote path of the manifest to a path under the destination
// folder: the --from prefix is taken off, "/" becomes the system separator,
// and the result is joined under the folder and cleaned lexically.
//
// A remote path whose cleaned local path would not lie strictly inside the
// folder ("../x", "a/../../x", the --from folder itself, a drive name such
// as "C:x", a volume name such as "//srv/share", a NUL byte) is refused: such a path is never
// compared, opened or written. The manifest comes from a server, so this is the one line between
// its names and the user's disk.
#include <string>
#include <string_view>

namespace qv {

class LocalPath {
 public:
  // dest: the destination folder as the user gave it; from: the --from value
  // (leading and trailing "/" are dropped to form the prefix).
  LocalPath(std::string dest, std::string_view from);

  // The local path of remote path p. Only meaningful when !refused(p).
  std::string operator()(std::string_view p) const;

  // The local path of p relative to the folder, "/"-separated and cleaned
  // ("a/b.txt"): what a pull opens beneath the folder. Two remote paths that
  // land on one local file ("x" and "./x") give the same text. Only
  // meaningful when !refused(p).
  std::string rel(std::string_view p) const;

  // True when p must not be written (see above).
  bool refused(std::string_view p) const;

  // p without the prefix and the slashes after it: what rel cleans. Equal
  // to rel(p) for a remote path that is clean already (the usual case).
  std::string_view tail(std::string_view p) const;

  const std::string& dest() const { return dest_; }
  const std::string& prefix() const { return prefix_; }

 private:
  // p without the prefix and, after it, one "/". A plain byte comparison:
  // the prefix "data" also takes "data" off "database/x".
  std::string_view strip(std::string_view p) const;

  std::string dest_;
  std::string prefix_;
};

}  // namespace qv
