/*
 * Turns a request's body and query into checked values; failures come back as return values, so
 * the calling handler picks the status and answers.
 */
#include "devbridge/api/params.h"

namespace devbridge {

qv::Result<qv::json> jsonBody(const http::Request& req) {
  auto j = qv::parseJsonPrefix(req.body);
  if (!j) return qv::errf("the body is not JSON: {}", j.error().message());
  if (!j->is_object()) return qv::err("the body is not a JSON object");
  return j;
}

std::optional<Box> boxParam(const http::Request& req) {
  if (!req.hasParam("box")) return Box::out;
  return parseBox(req.param("box"));
}

}  // namespace devbridge
