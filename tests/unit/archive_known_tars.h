#pragma once
// Archives made by the Linux build before the tar headers were written by
// the program itself (libarchive 3.6.2, "pax restricted", C locale), kept
// zstd-compressed and in hex. Every build must write these bytes again: they
// are what the bridge and earlier clients read. The entries are listed in
// archive_tar_test.cpp (knownEntries).

namespace qvtest {

// The entries of knownEntries(), each file's data the bytes 'd', 'e', 'f', ...
// counting on (as unsigned char), then the two end blocks.
inline constexpr const char* kKnownTarZstdHex =
    "28b52ffd64005b15200056699f3210b0371d300c8381c0835823abe44c8c578fc1f777451137cef651746e0eb26752"
    "dc"
    "a0b8fab0724bb9a594d6c220d0c9821d8f00b300860070deb8216cc3668d9a34680605cf48cd94213326504c184030"
    "7f"
    "7e5fbc74e1b2a54f4b163e2c7b57f4f2ac54c1a33245ca9d5d1d5d142851e89cdc13274d982c51120797e4cded7d3a"
    "91"
    "3499cb3625db91b5e6efbcf96376779d97ebceed661f6b76d97bfeb8b7d9965cd58ca42591ebffea74dfa7dbfa7865"
    "5f"
    "7f7efcbfbff7adf9ce98ff8af76eff7f7de1de2d374180fc30f3d183c70e1d39ca7090dd18b35183c60cb130193160"
    "bc"
    "7001f6d582c50a2f1529507471f5966f56e73f6e699d305182c4081121407cf0d08103dea02103860b162a50982021"
    "02"
    "84070e1a3058a020018203460305080cc81210000bc0faca552b56ab54a54275ca542952a3448502f5c953274e9b34"
    "65"
    "c274c9d262a5aa22a5499222417ae4a811a3458a12213a64a8103591d02041888100fdf1d387cfe19ea99e3c78eed8"
    "a9"
    "43678e61a19c38013aebad7b66f5e3debb60b41a08ad0242ab7cd1aa5db45a08add245ab18ef6e112f6f317fcbaec6"
    "ae"
    "8d66655f6362605e6ff2e974d5d09c48359c35e73c3f6ebffdf5ed89b6259dbed2e9f199944e974b26927dcdcf8c67"
    "47"
    "37b35bf7ccd9cccf56deb7d2a8f4527bdd26feccc23d67d9c7bb6df72b8fce24d24d86c1b96468676e11224384042b"
    "6f"
    "fb3fcec292ebe29bedeae2e25c9c3bdd34debfef96e5da7d67fdbaebde33defa93afabfcfd3c3f7e8573d6f24ab6ad"
    "bd"
    "6d5867be757efc78e7472a99bbcdcfeecceeacdbc7796be9f49d434c62b9be3f504728558f5a478552fd12d9dcb3ce"
    "f9"
    "f3205411bf4e66d375e23d39456c7888249cce1daeb13d95cc0f809aa8c125634864669a52a5dda0ce482081c8903a"
    "62"
    "1810c5300cc624040985200423042f710c4183200c43a1a0a43dfb014b65035850cecc9a489fe7f7be7e42b62c0c37"
    "c8"
    "c031034cb26c0049c500d08c26bfa6555f0004b263883700fa06c845130e9c3f1f64249059180061345bf977150e68"
    "ad"
    "8d9c64035025f86869f3000412fc2fa15554a2d607c031005b0331550c0d560fd1e07d4c56a609407000d0b8387e37"
    "00"
    "41e7f8002f2802ca33f1ed03c2ee7936647d07d835173167c31acd82a6208c03ff23689c01d87ffee843d901dc1800"
    "4b"
    "0fc00fd7664efd4ac0542de808428579f12ce760c14d4192d4020834d6e5001f34009afefccc5963061e0bfa00a1d0"
    "7b"
    "01fe646e90597805588801983e38cf066cc753d3e4189141a29413390b0319f523c1741b8f01e303cb01f09139e400"
    "f7"
    "5eefb41d8d82929ec600ec345775a6c6cd43328869dbe70e3007e4442e4d4d79834b452c4ccfbf78c069638bbe0eb8"
    "04"
    "ae8cada71d6e00486004ba37271510dc65a848807864efb0a41de23debb37d9e";

// The first 4096 bytes of an archive of one 8 GiB entry, "大/файл.bin" of
// time -5: pax header, then the ustar header with a 12-digit size and a
// base-256 time.
inline constexpr const char* kKnownBigTarZstdHex =
    "28b52ffd64000f8d0500f2482020a0edecbb1a74d76e918a3dfbcf9dc5a9356ec7b17ff0295fb249a560fc1e4319ef"
    "b5"
    "b0f8ef3b9abead15b847c6c47118d940b657697e582007c8b6aacdf26b81103c116ad398e70b404fd2300ab26d2dd3"
    "94"
    "944d94db5bff6ba6378dab9d576cbfb0efefd9daffaf8e71f1fff5aa22812cc7522c3f73c8f6a4f7d2696708c13311"
    "20"
    "d05a6edbfde1033094a399dd1a07389942d85cc4e6d5a80f161c4f7a0ac010c0a503260f6c44f03a1bfac65139083"
    "d";

}  // namespace qvtest
