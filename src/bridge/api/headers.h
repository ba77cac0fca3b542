#pragma once
// Header names and fixed header values of the bridge API, as both sides
// write and read them. Header names compare without regard to case on the
// wire; these are the spellings the client sends.
namespace qv::api {

namespace header {
inline constexpr char kAuthorization[] = "Authorization";  // "Bearer <token>"
inline constexpr char kUserAgent[] = "User-Agent";
inline constexpr char kPasscode[] = "X-Quorvel-Passcode";
inline constexpr char kCookie[] = "Cookie";
inline constexpr char kContentType[] = "Content-Type";
inline constexpr char kContentEncoding[] = "Content-Encoding";
inline constexpr char kContentLength[] = "Content-Length";
inline constexpr char kContentRange[] = "Content-Range";  // "bytes a-b/size", "bytes */size"
inline constexpr char kRange[] = "Range";                 // "bytes=a-b"
inline constexpr char kRetryAfter[] = "Retry-After";      // whole seconds
// The batch upload: the sum of its files' sizes and their number.
inline constexpr char kBatchBytes[] = "X-Batch-Bytes";
inline constexpr char kBatchFiles[] = "X-Batch-Files";
// A part upload: lower-case hex SHA-256 of the part's bytes.
inline constexpr char kPartSha256[] = "X-Part-Sha256";
}  // namespace header

// The prefix of the Authorization value before the token.
inline constexpr char kBearer[] = "Bearer ";

// Content-Type values.
namespace media {
inline constexpr char kJson[] = "application/json";
inline constexpr char kZstd[] = "application/zstd";
inline constexpr char kTar[] = "application/x-tar";
inline constexpr char kOctetStream[] = "application/octet-stream";
}  // namespace media

// Content-Encoding of the batch upload's body.
inline constexpr char kZstdEncoding[] = "zstd";

}  // namespace qv::api
