#pragma once
// A small libcurl client for tests that talk to the local bridge directly:
// any method, headers, a body from a string or a callback, the answer's
// status, headers and body.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qvtest {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with its length (unless bodySource is set)
  bool hasBody = false;
  // A body of unknown length, sent chunked: fills buf, returns bytes, 0 at
  // the end, a negative number to abort.
  std::function<long(char* buf, size_t n)> bodySource;
  std::string caFile;  // trust this CA (HTTPS)
  long timeoutSec = 60;
};

struct HttpResponse {
  long status = 0;                             // 0: transport failure
  std::string error;                           // libcurl's message on a transport failure
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

HttpResponse httpDo(const HttpRequest& r);

// Shorthands with the bearer token.
HttpResponse httpGet(const std::string& url, const std::string& token = "",
                     std::vector<std::string> headers = {});
HttpResponse httpPost(const std::string& url, const std::string& token, const std::string& body,
                      std::vector<std::string> headers = {"Content-Type: application/json"});

}  // namespace qvtest
