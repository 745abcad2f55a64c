/*
 * Sends one HEAD or GET through libcurl, with a fresh handle for each call. Both entry points fill
 * a Transfer and hand it to perform, which sets the options and runs the request; curl then calls
 * onHeader for the header lines and onBody for the data. The two callbacks share the Transfer: the
 * status onHeader reads decides whether onBody passes bytes to the sink. A false result means the
 * transfer did not complete, while an HTTP error status on its own is left for the caller to
 * judge.
 */
#include "hub_http.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace velmori::toolkit::detail {

namespace {

// Lives on the caller's stack for one request and owns nothing. A null sink marks a HEAD.
struct Transfer {
  HttpResponse* response;
  const std::function<bool(const char*, std::size_t)>* sink = nullptr;
  long status = 0;  // of the response being received
  bool aborted = false;
};

// Each response of a redirect chain starts with its status line: the headers kept are the last's.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // curl hands over one header line at a time, without a terminating zero, so the length has to be
  // given.
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->response->headers.clear();
    const auto space = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives 404; strtol stops at the space after the digits.
    transfer->status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive, so lower case gives lookups one spelling.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::string value = line.substr(colon + 1);
    // For a blank value the search gives npos, and erase then empties the string.
    value.erase(0, value.find_first_not_of(" \t"));
    constexpr std::size_t kMaxHeaders = 200;  // an endless answer may not grow memory
    if (transfer->response->headers.size() < kMaxHeaders) transfer->response->headers[name] = value;
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->sink == nullptr) return size * count;
  // Only a successful answer's body is the file: an error page ends the transfer unread.
  if (transfer->status != 200 || !(*transfer->sink)(data, size * count)) {
    transfer->aborted = true;
    return 0;  // curl stops with CURLE_WRITE_ERROR
  }
  return size * count;
}

// The upper bound comes before the cast, as converting a double too large for long is undefined.
// At least 1 is returned, so 0.0004 seconds does not become 0, which curl takes as "use the
// default".
long milliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  return ms >= static_cast<double>(LONG_MAX) ? LONG_MAX : std::max(1L, static_cast<long>(ms));
}

struct Easy {
  CURL* handle;
  curl_slist* headers = nullptr;
  Easy() : handle(curl_easy_init()) {}
  // Runs on each return from perform, after the transfer, as the header list must stay alive while
  // curl uses it. Both calls accept null.
  ~Easy() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
  }
};

bool perform(const std::string& url, const HttpSettings& settings, bool head, Transfer& transfer,
             TransferFailure& failure) {
  static std::once_flag initialised;
  // Global setup must run once, before the first handle is made, even when several threads start
  // requests together.
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Easy easy;
  if (easy.handle == nullptr) {
    failure.message = "libcurl cannot start a request";
    return false;
  }
  CURL* curl = easy.handle;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Keeps curl from using signals for timeouts, which does not go well with threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "velmori-toolkit");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(settings.connectTimeout));
  // No answer for this long ends the request, however long it may take in all.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // This option takes whole seconds: 2500 ms becomes 2, and anything below a second becomes 1,
  // since 0 would turn the check off.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, milliseconds(settings.silenceTimeout) / 1000));
  if (settings.totalTimeout > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, milliseconds(settings.totalTimeout));
  if (!settings.token.empty()) {
    // A custom Authorization header is never sent on to another host after a redirect.
    easy.headers = curl_slist_append(easy.headers, ("Authorization: Bearer " + settings.token).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, easy.headers);
  }
  if (head) {
    // Redirects are not followed for a HEAD: the caller needs the Location and the headers of the
    // redirect itself.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = curl_easy_perform(curl);
  // Read even after a failure: when onBody stops an error page, the status tells the caller why.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response->status);
  if (code != CURLE_OK) {
    failure.aborted = transfer.aborted;
    // The buffer holds the more detailed text but may be empty; then the general text for the code
    // is used.
    failure.message = error[0] ? error : curl_easy_strerror(code);
    return false;
  }
  return true;
}

}  // namespace

bool httpHead(const std::string& url, const HttpSettings& settings, HttpResponse& response, TransferFailure& failure) {
  Transfer transfer{&response};
  return perform(url, settings, true, transfer, failure);
}

bool httpGet(const std::string& url, const HttpSettings& settings,
             const std::function<bool(const char*, std::size_t)>& sink, HttpResponse& response,
             TransferFailure& failure) {
  Transfer transfer{&response, &sink};
  return perform(url, settings, false, transfer, failure);
}

}  // namespace velmori::toolkit::detail
