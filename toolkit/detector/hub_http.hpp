#pragma once
// Internal (never installed): the two HTTP requests of the hub client, over libcurl.

#include <functional>
#include <map>
#include <string>

namespace velmori::toolkit::detail {

struct HttpSettings {
  std::string token;           // a bearer token, sent to the first host only (never after a redirect)
  double connectTimeout = 10;  // seconds to connect
  double silenceTimeout = 10;  // seconds without a byte before giving up
  double totalTimeout = 0;     // seconds for the whole request; 0: no bound but the silence
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // of the last response, names in lower case
};

/// What failed below HTTP: curl's message, and whether a sink refused the bytes.
struct TransferFailure {
  std::string message;
  bool aborted = false;
};

/// A HEAD request that follows no redirect. Returns false and fills `failure` when no answer came.
bool httpHead(const std::string& url, const HttpSettings& settings, HttpResponse& response, TransferFailure& failure);

/// A GET that follows redirects, handing the body of the last response to `sink` as it comes; a
/// sink that returns false stops the transfer. Returns false and fills `failure` when the
/// transfer did not finish.
bool httpGet(const std::string& url, const HttpSettings& settings,
             const std::function<bool(const char*, std::size_t)>& sink, HttpResponse& response,
             TransferFailure& failure);

}  // namespace velmori::toolkit::detail
