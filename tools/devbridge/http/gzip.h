#pragma once
// Answer compression, as a front end in front of a real bridge does it:
// JSON answers leave gzip-coded when the request accepts gzip. A body held
// whole is compressed at once; a provider's body is compressed as it is
// written and goes out chunked, so a streamed listing stays streamed.
#include <string_view>

#include "devbridge/http/request.h"
#include "devbridge/http/response.h"

namespace devbridge::http {

// Whether an Accept-Encoding value admits gzip ("gzip", "x-gzip" or "*",
// without q=0).
bool acceptsGzip(std::string_view acceptEncoding);

// Turns r into a gzip-coded answer when req accepts gzip and r is a JSON
// answer worth compressing; otherwise leaves r as it is.
void gzipAnswer(const Request& req, Response& r);

}  // namespace devbridge::http
