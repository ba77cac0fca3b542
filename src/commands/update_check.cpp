#include "commands/update_check.h"

#include <elf.h>

#include <memory>

#include <fmt/format.h>

#include "platform/sysinfo.h"

namespace qv {

std::string assetName() {
  std::string name = fmt::format("quorvel-{}-{}", buildOs(), buildArch());
  if (std::string_view(buildOs()) == "windows") name += ".exe";
  return name;
}

Status checkExecutable(FileSystem& fs, const std::string& path) {
  unsigned char h[20] = {0};
  size_t got = 0;
  if (Result<std::unique_ptr<File>> in = fs.open(path, OpenMode::read)) {
    while (got < sizeof h) {
      Result<size_t> n = (*in)->read(reinterpret_cast<char*>(h) + got, sizeof h - got);
      if (!n || *n == 0) break;
      got += *n;
    }
  }
  if (got < sizeof h || h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F')
    return err("the downloaded build is not an executable for this system");
#if defined(__x86_64__)
  const unsigned char wantClass = ELFCLASS64;
  const unsigned wantMachine = EM_X86_64;
#elif defined(__aarch64__)
  const unsigned char wantClass = ELFCLASS64;
  const unsigned wantMachine = EM_AARCH64;
#elif defined(__i386__)
  const unsigned char wantClass = ELFCLASS32;
  const unsigned wantMachine = EM_386;
#elif defined(__arm__)
  const unsigned char wantClass = ELFCLASS32;
  const unsigned wantMachine = EM_ARM;
#else
  const unsigned char wantClass = h[EI_CLASS];
  const unsigned wantMachine = 0;
#endif
  bool little = h[EI_DATA] == ELFDATA2LSB;
  unsigned machine = little ? (h[18] | (h[19] << 8)) : ((h[18] << 8) | h[19]);
  unsigned type = little ? (h[16] | (h[17] << 8)) : ((h[16] << 8) | h[17]);
  if (h[EI_CLASS] != wantClass || !little || (wantMachine != 0 && machine != wantMachine) ||
      (type != ET_EXEC && type != ET_DYN))
    return err("the downloaded build is not an executable for this machine");
  return {};
}

}  // namespace qv
