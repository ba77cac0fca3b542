// The executable check of updates for every system and processor a build
// is made for, on headers made here byte by byte, and on this machine's own
// program and files that are none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "commands/update_check.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sysinfo.h"
#include "support/tempdir.h"

namespace qv {
namespace {

// Writes the low 16 bits of v, low byte first, so 0x8664 becomes 64 86; higher bits are dropped.
// The string is not grown: at + 1 must already lie inside it.
void put16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8 & 0xff);
}
// Low half first, so the four bytes are little-endian: 0x1000 is stored as 00 10 00 00.
void put32(std::string& s, size_t at, uint32_t v) {
  put16(s, at, v & 0xffff);
  put16(s, at + 2, v >> 16);
}

// An ELF header: class 2 is 64-bit, data 1 little-endian; type 2 ET_EXEC,
// 3 ET_DYN (a position-independent executable), 1 ET_REL.
std::string elf(unsigned cls, unsigned data, unsigned type, unsigned machine, size_t size = 64) {
  // The machine field ends at byte 19, so the string holds at least 20 bytes while the fields are
  // written; the resize at the end then cuts it to the size asked for.
  std::string s(size < 20 ? 20 : size, '\0');
  s[0] = 0x7f, s[1] = 'E', s[2] = 'L', s[3] = 'F';
  s[4] = static_cast<char>(cls), s[5] = static_cast<char>(data), s[6] = 1;
  // Type and machine are written low byte first even when data says big-endian. The big-endian
  // case expects a refusal that names neither, so their order does not matter there.
  put16(s, 16, type);
  put16(s, 18, machine);
  s.resize(size);
  return s;
}

// A DOS stub pointing at a PE header at `at`; flags 0x0022 is an
// executable image, 0x2022 a DLL. `size` cuts the file.
std::string pe(uint32_t at, unsigned machine, unsigned flags = 0x0022, size_t size = 0) {
  // 24 bytes are the 4-byte signature and the 20-byte COFF header after it. The minimum of 0x40 is
  // the DOS header, whose last four bytes, at 0x3c, hold the offset of the PE header.
  std::string s(std::max<size_t>(at + 24, 0x40), '\0');
  s[0] = 'M', s[1] = 'Z';
  put32(s, 0x3c, at);
  if (at + 24 <= s.size()) {
    // The length is given because the signature ends in two zero bytes, which a plain C string
    // would lose. Four bytes replace four, so later offsets stay put.
    s.replace(at, 4, std::string("PE\0\0", 4));
    put16(s, at + 4, machine);
    // The flags are the last field of the COFF header. The two values used differ in bit 0x2000,
    // which marks a DLL.
    put16(s, at + 22, flags);
  }
  // Cutting comes last, so the DOS header can point at a PE header that is gone: offset 0x1000
  // with size 0x200 builds 0x1018 bytes and keeps the first 0x200. Zero keeps the full length.
  if (size) s.resize(size);
  return s;
}

// Builds the 32-byte header of a 64-bit Mach-O file: magic at 0, processor at 4, file type at 12.
// The processor subtype at 8 and the remaining fields stay zero.
std::string macho(uint32_t cpu, uint32_t type = 2) {
  std::string s(32, '\0');
  put32(s, 0, 0xfeedfacf);
  put32(s, 4, cpu);
  put32(s, 12, type);
  return s;
}

TEST(UpdateCheck, ExecutableHeaderTable) {
  // These prefixes name what was expected; each case appends what was found. Whole messages are
  // compared, so a file refused for the wrong reason fails the test too.
  const std::string not64 =
      "the downloaded build is not an executable for this system: expected a 64-bit ELF "
      "executable for x86-64, found ";
  const std::string notArm =
      "the downloaded build is not an executable for this system: expected a 64-bit ELF "
      "executable for AArch64, found ";
  const std::string notWin =
      "the downloaded build is not an executable for this system: expected a PE executable for "
      "x86-64, found ";
  // A PE header whose offset is past the first bytes that are read.
  std::string farPe = pe(0x40, 0x8664);
  // Offset 0x2000 lies beyond a head of exactly kExecutableHeadBytes. With a head that full the
  // file may well go on, so the message speaks of the first 4096 bytes and not of the end of the
  // file.
  put32(farPe, 0x3c, 0x2000);
  farPe.resize(kExecutableHeadBytes);
  // "PE" missing at an offset that lies inside the file.
  std::string dos = pe(0x80, 0x8664);
  // The offset stays valid and the file long enough, so only the signature check can refuse this
  // one.
  dos[0x80] = 'X';
  std::string peAtEnd = pe(0x80, 0x8664);
  // The full file is 0x80 + 24 = 152 bytes; at 151 the COFF header lacks its last byte. The case
  // at offset 0x40, whose header ends exactly with the file, is the accepted side of this limit.
  peAtEnd.pop_back();

  struct Case {
    const char* name;
    const char* os;
    const char* arch;
    std::string head;
    std::string err;  // empty: accepted
  } cases[] = {
      {"ELF x86-64 executable", "linux", "amd64", elf(2, 1, 2, 62), ""},
      {"ELF x86-64 position-independent", "linux", "amd64", elf(2, 1, 3, 62, 4096), ""},
      {"ELF AArch64 on amd64", "linux", "amd64", elf(2, 1, 3, 183),
       not64 + "a 64-bit ELF executable for AArch64"},
      {"ELF i386 on amd64", "linux", "amd64", elf(1, 1, 2, 3, 52),
       not64 + "a 32-bit ELF executable for i386"},
      {"ELF object file", "linux", "amd64", elf(2, 1, 1, 62),
       not64 + "a 64-bit ELF file of type 1 for x86-64"},
      {"ELF of an unknown machine", "linux", "amd64", elf(2, 1, 2, 0xf3),
       not64 + "a 64-bit ELF executable for machine 0xf3"},
      {"ELF big-endian", "linux", "amd64", elf(2, 2, 2, 62), not64 + "a big-endian ELF file"},
      {"ELF cut inside its header", "linux", "amd64", elf(2, 1, 2, 62, 63),
       not64 + "a truncated ELF header (63 of 64 bytes)"},
      {"ELF magic alone", "linux", "amd64",
       "\x7f"
       "ELF",
       not64 + "a truncated ELF header (4 bytes)"},
      {"shell script", "linux", "amd64", "#!/bin/sh\nrm -rf /\n", not64 + "a script"},
      {"empty file", "linux", "amd64", "", not64 + "an empty file"},
      {"an error page", "linux", "amd64", "<html>\n<body>no</body>",
       not64 + "a file that begins with the bytes 3c 68 74 6d 6c 3e 0a 3c"},
      {"Windows build on Linux", "linux", "amd64", pe(0x80, 0x8664),
       not64 + "a PE executable for x86-64"},
      {"ELF AArch64", "linux", "arm64", elf(2, 1, 3, 183), ""},
      {"ELF x86-64 on arm64", "linux", "arm64", elf(2, 1, 3, 62),
       notArm + "a 64-bit ELF executable for x86-64"},
      {"PE AMD64", "windows", "amd64", pe(0x80, 0x8664), ""},
      {"PE header ending at the end of the file", "windows", "amd64", pe(0x40, 0x8664), ""},
      {"PE i386", "windows", "amd64", pe(0x80, 0x14c), notWin + "a PE executable for i386"},
      {"PE DLL", "windows", "amd64", pe(0x80, 0x8664, 0x2022), notWin + "a PE DLL for x86-64"},
      {"PE header offset past the end", "windows", "amd64", pe(0x1000, 0x8664, 0x22, 0x200),
       notWin + "an MZ file whose PE header offset 0x1000 lies past the end of the file"},
      {"PE header offset of 4 GiB - 1", "windows", "amd64",
       [] {
         std::string s = pe(0x40, 0x8664);
         // The offset is patched into a finished file because pe() sizes its string by the offset
         // it is given. The largest 32-bit value checks that adding the header's length to it does
         // not wrap round to a small number and pass.
         put32(s, 0x3c, 0xffffffff);
         return s;
       }(),
       notWin + "an MZ file whose PE header offset 0xffffffff lies past the end of the file"},
      {"PE header one byte short", "windows", "amd64", peAtEnd,
       notWin + "an MZ file whose PE header offset 0x80 lies past the end of the file"},
      {"PE header past the bytes read", "windows", "amd64", farPe,
       notWin + "an MZ file whose PE header offset 0x2000 lies past its first 4096 bytes"},
      {"DOS program", "windows", "amd64", dos,
       notWin + "an MZ file without a PE header (a DOS program)"},
      {"DOS header cut short", "windows", "amd64", "MZ\x90",
       notWin + "a truncated DOS header (3 bytes)"},
      {"ELF on Windows", "windows", "amd64", elf(2, 1, 3, 62),
       notWin + "a 64-bit ELF executable for x86-64"},
      {"PE ARM64", "windows", "arm64", pe(0x80, 0xaa64), ""},
      {"Mach-O arm64", "darwin", "arm64", macho(0x0100000c), ""},
      {"Mach-O arm64 on amd64", "darwin", "amd64", macho(0x0100000c),
       "the downloaded build is not an executable for this system: expected a 64-bit Mach-O "
       "executable for x86-64, found a 64-bit Mach-O executable for AArch64"},
      {"unknown system", "plan9", "amd64", elf(2, 1, 2, 62),
       "this build cannot tell an executable for plan9-amd64: refusing the download"},
      {"unknown processor", "linux", "riscv64", elf(2, 1, 2, 243),
       "this build cannot tell an executable for linux-riscv64: refusing the download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // System and processor are arguments, so each case runs alike on whatever machine runs the
    // tests.
    Status s = checkExecutableHeader(c.os, c.arch, c.head);
    // The error is read only when there is one, and a wrongly accepted file is recorded without
    // leaving the loop, so the cases after it still run.
    if (c.err.empty())
      EXPECT_TRUE(s) << s.error().message();
    else if (s)
      ADD_FAILURE() << "accepted";
    else
      EXPECT_EQ(s.error().message(), c.err);
  }
}

TEST(UpdateCheck, AssetNames) {
  EXPECT_EQ(assetName("linux", "amd64"), "quorvel-linux-amd64");
  EXPECT_EQ(assetName("linux", "arm64"), "quorvel-linux-arm64");
  EXPECT_EQ(assetName("windows", "amd64"), "quorvel-windows-amd64.exe");
}

TEST(UpdateCheck, ExecutableOfThisMachine) {
  EXPECT_EQ(assetName(), fmt::format("quorvel-{}-{}{}", buildOs(), buildArch(),
                                     std::string_view(buildOs()) == "windows" ? ".exe" : ""));
  // The running test program serves as a real executable for this system and processor, read
  // through the file system and not from a string.
  auto self = executablePath();
  ASSERT_TRUE(self);
  EXPECT_TRUE(checkExecutable(localFileSystem(), *self));
  qvtest::TempDir d;
  qvtest::writeFile(d.path() / "script", "#!/bin/sh\necho hi\n");
  EXPECT_FALSE(checkExecutable(localFileSystem(), (d.path() / "script").string()));
  // The literal is split because E is a hex digit: written in one piece, \x7fE would be read as a
  // single escape.
  qvtest::writeFile(d.path() / "short",
                    "\x7f"
                    "ELF");
  EXPECT_FALSE(checkExecutable(localFileSystem(), (d.path() / "short").string()));
  // A 32-bit ARM header is not for this machine.
  std::string arm(64, '\0');
  // The file has the full 64 bytes, so it is not refused for being short. Type and machine fit in
  // their low bytes; the high bytes are already zero.
  arm[0] = 0x7f, arm[1] = 'E', arm[2] = 'L', arm[3] = 'F', arm[4] = 1, arm[5] = 1;
  arm[16] = 2, arm[18] = 40;
  qvtest::writeFile(d.path() / "arm", arm);
  EXPECT_FALSE(checkExecutable(localFileSystem(), (d.path() / "arm").string()));
}

}  // namespace
}  // namespace qv
