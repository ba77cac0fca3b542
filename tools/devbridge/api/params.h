#pragma once
// What route handlers read from a request besides headers: the JSON body,
// the box of the query.
#include <optional>

#include "core/jsonutil.h"
#include "devbridge/http/request.h"
#include "devbridge/store/box.h"

namespace devbridge {

// The body as a JSON object; otherwise the text of the 400 answer.
qv::Result<qv::json> jsonBody(const http::Request& req);

// The "box" query value; "out" when absent, none when it names no box.
std::optional<Box> boxParam(const http::Request& req);

}  // namespace devbridge
