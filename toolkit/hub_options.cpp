// The hub's settings and its error type: in the toolkit library, so that a host sets the one and
// catches the other without loading the detector's module (the hub client lies there).

#include <velmori/toolkit/hub.hpp>

#include <cctype>
#include <cstdlib>

#include "hub_options.hpp"

namespace velmori::toolkit {

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool truthy(std::string value) {
  for (char& ch : value) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

double seconds(const char* name, double fallback) {
  const std::string text = environment(name);
  if (text.empty()) return fallback;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !(value > 0))
    throw InputError(std::string(name) + " '" + text + "' is not a positive number of seconds");
  return value;
}

std::string defaultCache() {
  if (const std::string dir = environment("HF_HUB_CACHE"); !dir.empty()) return dir;
  if (const std::string home = environment("HF_HOME"); !home.empty()) return home + "/hub";
  if (const std::string xdg = environment("XDG_CACHE_HOME"); !xdg.empty()) return xdg + "/huggingface/hub";
  if (const std::string home = environment("HOME"); !home.empty()) return home + "/.cache/huggingface/hub";
  return "";
}

}  // namespace

void detail::checkHubEndpoint(const std::string& endpoint) {
  if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0)
    throw InputError("HF_ENDPOINT '" + endpoint + "' is not an http:// or https:// address");
}

HubOptions HubOptions::fromEnvironment() {
  HubOptions options;
  if (std::string endpoint = environment("HF_ENDPOINT"); !endpoint.empty()) {
    while (endpoint.size() > 1 && endpoint.back() == '/') endpoint.pop_back();
    detail::checkHubEndpoint(endpoint);
    options.endpoint = endpoint;
  }
  options.cacheDir = defaultCache();
  options.token = environment("HF_TOKEN");
  options.offline = truthy(environment("HF_HUB_OFFLINE"));
  options.downloadTimeout = seconds("HF_HUB_DOWNLOAD_TIMEOUT", options.downloadTimeout);
  options.etagTimeout = seconds("HF_HUB_ETAG_TIMEOUT", options.etagTimeout);
  return options;
}

// The key function: HubError's vtable and type information are emitted here only.
HubError::~HubError() = default;

}  // namespace velmori::toolkit
