// Links the static libraries of scripts/deps.sh as the client does and uses
// each of them once: curl's build (versions, protocols, features), a known
// SHA-256 through OpenSSL's EVP, and a pax tar with a long name written by
// libarchive, compressed and decompressed by libzstd's streaming API and read
// back, all in memory. Given a URL it also fetches it: name resolution, TLS
// and HTTP/2 where the server offers it.
//
//   deps_check [--ares] [--native-ca] [--verbose] [URL]
//
// --ares expects curl to resolve with c-ares (the Linux builds); --native-ca
// verifies the server against the Windows root store. Exit status 0 when
// every check holds.

// curl's header first: on Windows it brings winsock2.h, which must come
// before the windows.h that libarchive's header includes.
#include <curl/curl.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Raised by check and read once at the end of main, where it decides both the summary and the exit
// status.
int failures = 0;

// Records a failed check and returns, so one run reports every broken library instead of stopping
// at the first.
void check(bool ok, std::string_view what) {
  fmt::print("{} {}\n", ok ? "ok:  " : "FAIL:", what);
  if (!ok) ++failures;
}

// Pads each byte to two lowercase digits (10 gives "0a"), so a digest can be compared with a
// literal as text.
std::string hex(const unsigned char* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
  return s;
}

void checkCurl(bool expectAres) {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  fmt::print("curl: {}\n", curl_version());
  // A set, so the order in which curl lists its protocols does not matter. The comparison is for
  // equality: an extra protocol fails the check just as a missing one does.
  std::set<std::string> protocols;
  for (const char* const* p = v->protocols; *p != nullptr; ++p) protocols.insert(*p);
  check(protocols == std::set<std::string>{"http", "https"},
        fmt::format("curl speaks http and https only ({})", fmt::join(protocols, " ")));
  // The null test comes first because a string_view must not be built from a null pointer.
  check(v->ssl_version != nullptr && std::string_view(v->ssl_version).starts_with("OpenSSL/"),
        "curl's TLS is OpenSSL");
  check((v->features & CURL_VERSION_HTTP2) != 0 && v->nghttp2_version != nullptr,
        "curl has HTTP/2 through nghttp2");
  check((v->features & CURL_VERSION_LIBZ) != 0 && v->libz_version != nullptr,
        "curl decodes gzip through zlib");
  check((v->features & CURL_VERSION_IPV6) != 0, "curl has IPv6");
  check((v->features & CURL_VERSION_ASYNCHDNS) != 0, "curl resolves names asynchronously");
  // Without --ares the resolver is not judged at all, so a build with c-ares passes either way.
  if (expectAres) check(v->ares != nullptr, "curl resolves with c-ares");
}

void checkSha256() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const bool ok = EVP_Digest("abc", 3, md, &n, EVP_sha256(), nullptr) == 1;
  fmt::print("openssl: {} ({})\n", OpenSSL_version(OPENSSL_VERSION), OpenSSL_version(OPENSSL_DIR));
  // n is the length EVP reported, 32 bytes for SHA-256, so hex gives 64 digits and leaves the
  // unused rest of md alone.
  check(ok && hex(md, n) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "SHA-256 of \"abc\" through EVP");
}

struct Entry {
  std::string name;
  std::string data;
};

// Returns the whole archive as bytes, or an empty string when closing it fails, which checkTarZstd
// tests for.
std::string writeTar(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Keeps libarchive from padding the last block up to its full block size.
  archive_write_set_bytes_in_last_block(a, 1);
  // Captures nothing, so it converts to the C callback type; the output string arrives through p
  // instead. It must return the count it took, as a smaller one means a short write.
  auto write = [](archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_open2(a, &out, nullptr, write, nullptr, nullptr);
  for (const Entry& e : entries) {
    archive_entry* ent = archive_entry_new();
    archive_entry_copy_pathname(ent, e.name.c_str());
    archive_entry_set_filetype(ent, AE_IFREG);
    archive_entry_set_perm(ent, 0644);
    // The size must be known before the header is written, since a tar header carries it ahead of
    // the data.
    archive_entry_set_size(ent, static_cast<la_int64_t>(e.data.size()));
    archive_entry_set_mtime(ent, 1700000000, 0);
    archive_write_header(a, ent);
    archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ent);
  }
  // Closing writes the end of the archive and flushes what is buffered, so out is complete only
  // after this call.
  if (archive_write_close(a) != ARCHIVE_OK) out.clear();
  archive_write_free(a);
  return out;
}

// An archive that cannot be opened or breaks off yields the entries read so far; the caller
// notices by comparing count and content.
std::vector<Entry> readTar(const std::string& tar) {
  std::vector<Entry> got;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, tar.data(), tar.size()) == ARCHIVE_OK) {
    archive_entry* ent = nullptr;
    while (archive_read_next_header(a, &ent) == ARCHIVE_OK) {
      // The name is copied because ent belongs to the archive and is reused for the next header.
      // The data string gets its full size first, so the read can fill it in place.
      Entry e{archive_entry_pathname(ent),
              std::string(static_cast<size_t>(archive_entry_size(ent)), '\0')};
      archive_read_data(a, e.data.data(), e.data.size());
      got.push_back(std::move(e));
    }
  }
  archive_read_free(a);
  return got;
}

std::string zstdCompress(const std::string& in) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, 2);  // the client's setting: needs threads
  // The worst-case compressed size, so the loop below never has to swap or drain the output
  // buffer.
  std::string out(ZSTD_compressBound(in.size()), '\0');
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  size_t left = 0;
  // With worker threads one call may return before the frame is finished. Zero means it is fully
  // flushed; any other value is either bytes still pending or an error code, and an error ends the
  // loop.
  do {
    left = ZSTD_compressStream2(c, &dst, &src, ZSTD_e_end);
  } while (left != 0 && !ZSTD_isError(left));
  ZSTD_freeCCtx(c);
  out.resize(ZSTD_isError(left) ? 0 : dst.pos);
  return out;
}

std::string zstdDecompress(const std::string& in) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  std::string out;
  // One buffer serves every pass, so its bytes are appended before the next. It holds 128 KiB, so
  // the test tar of over 300000 bytes takes at least three passes.
  std::vector<char> buf(ZSTD_DStreamOutSize());
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  while (src.pos < src.size) {
    ZSTD_outBuffer dst{buf.data(), buf.size(), 0};
    if (ZSTD_isError(ZSTD_decompressStream(d, &dst, &src))) {
      // Can never equal the tar, so the round-trip check fails.
      out = "error";
      break;
    }
    out.append(buf.data(), dst.pos);
  }
  ZSTD_freeDCtx(d);
  return out;
}

void checkTarZstd() {
  fmt::print("zstd: {}\nlibarchive: {}\n", ZSTD_versionString(), archive_version_details());
  const std::vector<Entry> entries{
      {"small.txt", "hello\n"},
      // Over 100 bytes: the name travels in a pax header.
      {std::string(60, 'd') + "/" + std::string(60, 'f') + ".bin", std::string(300000, 'x')},
  };
  const std::string tar = writeTar(entries);
  const std::string z = zstdCompress(tar);
  const std::string back = zstdDecompress(z);
  check(
      !tar.empty() && !z.empty() && back == tar,
      fmt::format("zstd round trip of a {}-byte tar ({} bytes compressed)", tar.size(), z.size()));
  const std::vector<Entry> got = readTar(back);
  // Comparing the counts first keeps entries[i] within range in the loop.
  bool same = got.size() == entries.size();
  for (size_t i = 0; same && i < got.size(); ++i) {
    same = got[i].name == entries[i].name && got[i].data == entries[i].data;
  }
  check(same, "tar entries read back as written (long name through pax)");
}

// Curl's write callback. Returning anything but the number of bytes delivered would make curl
// abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

void fetch(const char* url, bool nativeCa, bool verbose) {
  CURL* e = curl_easy_init();
  std::string body;
  char err[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(e, CURLOPT_URL, url);
  // Asks for HTTP/2 on https URLs only and falls back to HTTP/1.1 when the server does not agree
  // to it. The casts to long matter because curl_easy_setopt is variadic and reads a long here.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(e, CURLOPT_VERBOSE, verbose ? 1L : 0L);
  // The curl tool honours this variable but libcurl does not, so it is passed on by hand.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(e, CURLOPT_CAINFO, f);
  if (nativeCa) {
    check(curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)) ==
              CURLE_OK,
          "CURLSSLOPT_NATIVE_CA accepted");
  }
  const CURLcode rc = curl_easy_perform(e);
  long status = 0;
  long version = 0;
  // Both values must be read before the cleanup below frees the handle.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  curl_easy_cleanup(e);
  const char* http = version == CURL_HTTP_VERSION_2_0 ? "HTTP/2" : "HTTP/1.x";
  fmt::print("fetch: {} -> {} {} {}, {} bytes{}\n", url, static_cast<int>(rc), http, status,
             body.size(), *err ? fmt::format(" ({})", err) : "");
  // Redirects are not followed, so a URL answering 301 fails here even though the transfer itself
  // worked.
  check(rc == CURLE_OK && status == 200, fmt::format("GET {}", url));
}

}  // namespace

int main(int argc, char** argv) {
  bool ares = false;
  bool nativeCa = false;
  bool verbose = false;
  const char* url = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--ares") {
      ares = true;
    } else if (a == "--native-ca") {
      nativeCa = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      // Any other word is taken as the URL, and the last one wins.
      url = argv[i];
    }
  }
  // Must succeed before any other use of curl; on failure the run ends here without a summary.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    fmt::print("FAIL: curl_global_init\n");
    return 1;
  }
  checkCurl(ares);
  checkSha256();
  checkTarZstd();
  if (url != nullptr) fetch(url, nativeCa, verbose);
  curl_global_cleanup();
  // Becomes a JSON object on the last line of output, for example {"failures":2,"ok":false} after
  // two failed checks.
  const nlohmann::json summary{{"failures", failures}, {"ok", failures == 0}};
  fmt::print("{}\n", summary.dump());
  return failures == 0 ? 0 : 1;
}
