/*
 * Recognises an executable from its first bytes and compares it with what a given system and
 * processor need. checkExecutable reads the head of a file and hands it to checkExecutableHeader,
 * which turns the two names into a Want; see then picks the reader for the format by the leading
 * magic bytes. Each reader checks the length before it reads a field, and returns a Seen that
 * holds both the verdict and the words for the error. The file's real format is described even
 * when another was wanted, so that the error can name both.
 */
#include "commands/update_check.h"

#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "platform/sysinfo.h"

namespace qv {
namespace {

// The header fields are read by hand: this file is built for every target
// (a Windows build has no <elf.h>), and each format's layout is fixed.

// A processor as each format numbers it.
struct Cpu {
  std::string_view arch;  // as buildArch() names it
  const char* name;       // as the errors name it
  bool wide;              // 64-bit
  uint32_t elf;           // ELF e_machine
  uint32_t pe;            // PE/COFF Machine
  uint32_t macho;         // Mach-O cputype
};

// One row per processor, so a numbering is looked up by column. A processor without a row is
// refused by checkExecutableHeader.
constexpr Cpu kCpus[] = {
    {"amd64", "x86-64", true, 62, 0x8664, 0x01000007},
    {"arm64", "AArch64", true, 183, 0xaa64, 0x0100000c},
    {"386", "i386", false, 3, 0x014c, 7},
    {"arm", "ARM", false, 40, 0x01c4, 12},
};

enum class Format { elf, pe, macho };

struct Want {
  Format format;
  // Null until a row of kCpus matches; describe and the readers dereference it unchecked, so it
  // must be set before they run.
  const Cpu* cpu;
};

// What the bytes are, in words, and whether that is what was wanted.
struct Seen {
  std::string what;
  // Stays false in the early returns that give only the text, so whatever is cut short or unknown
  // counts as refused.
  bool fits = false;
};

// The cast keeps a byte such as 0xcf from turning negative where char is signed. The index is not
// checked: callers compare the size first.
unsigned byteAt(std::string_view h, size_t at) {
  return static_cast<unsigned char>(h[at]);
}
uint32_t le16(std::string_view h, size_t at) {
  return byteAt(h, at) | byteAt(h, at + 1) << 8;
}
uint32_t le32(std::string_view h, size_t at) {
  return le16(h, at) | le16(h, at + 2) << 16;
}

// The member pointer chooses the column to search: &Cpu::elf with 183 gives "AArch64", while 243,
// which has no row, gives "machine 0xf3".
std::string cpuName(uint32_t Cpu::*field, uint32_t value) {
  for (const Cpu& c : kCpus)
    if (c.*field == value) return c.name;
  return fmt::format("machine {:#x}", value);
}

std::string describe(const Want& w) {
  switch (w.format) {
    case Format::elf:
      return fmt::format("a {}-bit ELF executable for {}", w.cpu->wide ? 64 : 32, w.cpu->name);
    case Format::pe:
      return fmt::format("a PE executable for {}", w.cpu->name);
    case Format::macho:
      return fmt::format("a {}-bit Mach-O executable for {}", w.cpu->wide ? 64 : 32, w.cpu->name);
  }
  return "";
}

Seen seeElf(std::string_view h, const Want& w) {
  // Five bytes reach the class at offset 4, which decides how long the whole header must be: 64
  // bytes or 52.
  if (h.size() < 5) return {fmt::format("a truncated ELF header ({} bytes)", h.size())};
  const unsigned cls = byteAt(h, 4);
  if (cls != 1 && cls != 2) return {fmt::format("an ELF file of unknown class {}", cls)};
  const bool wide = cls == 2;
  const size_t need = wide ? 64 : 52;
  if (h.size() < need)
    return {fmt::format("a truncated ELF header ({} of {} bytes)", h.size(), need)};
  // No processor this program is built for runs big-endian.
  if (byteAt(h, 5) != 1) return {"a big-endian ELF file"};
  const uint32_t type = le16(h, 16), machine = le16(h, 18);
  // ET_EXEC, or ET_DYN: what a linker makes of a position-independent
  // executable.
  const bool exec = type == 2 || type == 3;
  Seen s;
  s.what = fmt::format("a {}-bit ELF {} for {}", wide ? 64 : 32,
                       exec ? std::string("executable") : fmt::format("file of type {}", type),
                       cpuName(&Cpu::elf, machine));
  s.fits = w.format == Format::elf && exec && wide == w.cpu->wide && machine == w.cpu->elf;
  return s;
}

Seen seePe(std::string_view h, const Want& w) {
  // The DOS header ends with the offset of the PE header (e_lfanew at
  // 0x3c); the PE header is "PE\0\0" and the 20-byte COFF file header.
  if (h.size() < 0x40) return {fmt::format("a truncated DOS header ({} bytes)", h.size())};
  const uint32_t off = le32(h, 0x3c);
  // The first test keeps the unsigned subtraction from wrapping. The 24 bytes are the 4 of the
  // signature and the 20 of the COFF header: in a 4096-byte head an offset of 4072 still passes
  // and 4073 does not. A head shorter than kExecutableHeadBytes is the whole file, hence the two
  // wordings.
  if (off > h.size() || h.size() - off < 24)
    return {fmt::format("an MZ file whose PE header offset {:#x} lies past {}", off,
                        h.size() < kExecutableHeadBytes
                            ? std::string("the end of the file")
                            : fmt::format("its first {} bytes", kExecutableHeadBytes))};
  // The explicit length keeps the two NUL bytes in the comparison; a plain literal would end after
  // "PE" and never equal four bytes.
  if (h.substr(off, 4) != std::string_view("PE\0\0", 4))
    return {"an MZ file without a PE header (a DOS program)"};
  const uint32_t machine = le16(h, off + 4), flags = le16(h, off + 22);
  const bool exec = (flags & 0x0002) != 0;  // IMAGE_FILE_EXECUTABLE_IMAGE
  const bool dll = (flags & 0x2000) != 0;   // IMAGE_FILE_DLL
  Seen s;
  // A DLL may carry the executable flag as well, so the DLL flag is looked at first here and
  // excluded separately below.
  s.what = fmt::format("a PE {} for {}",
                       dll    ? "DLL"
                       : exec ? "executable"
                              : "image that cannot run",
                       cpuName(&Cpu::pe, machine));
  s.fits = w.format == Format::pe && exec && !dll && machine == w.cpu->pe;
  return s;
}

Seen seeMacho(std::string_view h, const Want& w) {
  // see has already matched four magic bytes, so the first one exists and is either 0xcf (64-bit)
  // or 0xce.
  const bool wide = byteAt(h, 0) == 0xcf;
  if (h.size() < 16) return {fmt::format("a truncated Mach-O header ({} bytes)", h.size())};
  const uint32_t cpu = le32(h, 4), type = le32(h, 12);
  const bool exec = type == 2;  // MH_EXECUTE
  Seen s;
  s.what = fmt::format("a {}-bit Mach-O {} for {}", wide ? 64 : 32,
                       exec ? std::string("executable") : fmt::format("file of type {}", type),
                       cpuName(&Cpu::macho, cpu));
  s.fits = w.format == Format::macho && exec && wide == w.cpu->wide && cpu == w.cpu->macho;
  return s;
}

Seen see(std::string_view h, const Want& w) {
  if (h.empty()) return {"an empty file"};
  // The literal is split because E is a hex digit: written in one piece, the escape would take it
  // in as part of the number.
  if (h.starts_with("\x7f"
                    "ELF"))
    return seeElf(h, w);
  if (h.starts_with("MZ")) return seePe(h, w);
  if (h.starts_with("\xcf\xfa\xed\xfe") || h.starts_with("\xce\xfa\xed\xfe")) return seeMacho(h, w);
  if (h.starts_with("#!")) return {"a script"};
  std::string bytes;
  // Shows at most eight bytes, so a web page saved in place of a build reads "3c 21 44 4f 43 54 59
  // 50" for "<!DOCTYP".
  for (size_t i = 0; i < h.size() && i < 8; ++i)
    bytes += fmt::format("{}{:02x}", i ? " " : "", byteAt(h, i));
  return {fmt::format("a file that begins with the bytes {}", bytes)};
}

}  // namespace

std::string assetName(std::string_view os, std::string_view arch) {
  std::string name = fmt::format("quorvel-{}-{}", os, arch);
  if (os == "windows") name += ".exe";
  return name;
}

std::string assetName() {
  return assetName(buildOs(), buildArch());
}

Status checkExecutableHeader(std::string_view os, std::string_view arch, std::string_view head) {
  // The braces make cpu null, which the test after the table search relies on.
  Want w{};
  if (os == "linux")
    w.format = Format::elf;
  else if (os == "windows")
    w.format = Format::pe;
  else if (os == "darwin")
    w.format = Format::macho;
  else
    return errf("this build cannot tell an executable for {}-{}: refusing the download", os, arch);
  for (const Cpu& c : kCpus)
    if (c.arch == arch) w.cpu = &c;
  if (!w.cpu)
    return errf("this build cannot tell an executable for {}-{}: refusing the download", os, arch);
  Seen s = see(head, w);
  if (s.fits) return {};
  return errf("the downloaded build is not an executable for this system: expected {}, found {}",
              describe(w), s.what);
}

Status checkExecutable(FileSystem& fs, const std::string& path) {
  auto in = fs.open(path, OpenMode::read);
  if (!in) return std::unexpected(in.error());
  std::string head(kExecutableHeadBytes, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the head is full or a read
  // returns 0.
  while (got < head.size()) {
    Result<size_t> n = (*in)->read(head.data() + got, head.size() - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  // Cuts off the unused zero bytes; otherwise a short file would pass the length checks and be
  // judged on padding.
  head.resize(got);
  return checkExecutableHeader(buildOs(), buildArch(), head);
}

}  // namespace qv
