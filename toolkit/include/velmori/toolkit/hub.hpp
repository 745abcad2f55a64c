#pragma once
// Where the detector's model files come from: a Hugging Face hub, through the hub's standard
// cache, shared with the Hugging Face tools themselves (docs/detector.md shows its layout). The
// client itself lies in the detector's module with the rest of the detector (detector.hpp); what
// a host sets and catches lies here, in the toolkit library.

#include <cstdint>
#include <string>

#include <velmori/toolkit/error.hpp>

namespace velmori::toolkit {

/// Where models come from and how they are fetched.
struct HubOptions {
  std::string endpoint = "https://huggingface.co";
  std::string cacheDir;         // the hub cache, holding the models--ORG--NAME folders
  std::string token;            // sent as "Authorization: Bearer <token>" to the endpoint's host only
  bool offline = false;         // the cache only: no request is ever made
  double downloadTimeout = 10;  // seconds: to connect, and of silence before a transfer gives up
  double etagTimeout = 10;      // seconds for the request that asks for a file's commit, hash and size
  /// With a branch name as the revision, ask the hub for the branch's commit even when the file
  /// is cached for the commit the branch was at (without the network, the cached one is used).
  /// By default a cached file is used without any request.
  bool refresh = false;
  /// Check a cached blob's bytes against its hash (the hash is its name) before handing it out:
  /// 0.12 s for the 167 MB of facebook/detr-resnet-50 here.
  bool verifyCached = true;
  std::uint64_t maxFileBytes = std::uint64_t{8} << 30;  // a file announced larger is refused

  /// The Hugging Face tools' settings from the environment: HF_ENDPOINT, HF_HUB_CACHE (else
  /// HF_HOME/hub, else $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub),
  /// HF_TOKEN, HF_HUB_OFFLINE (1, true, yes or on), HF_HUB_DOWNLOAD_TIMEOUT and
  /// HF_HUB_ETAG_TIMEOUT (seconds). Throws InputError for a timeout that is not a positive number
  /// or an endpoint that is not http:// or https://.
  static HubOptions fromEnvironment();
};

/// A model file that could not be had from the hub or the cache; `reason` says why, so a host
/// can tell a missing network from a missing model. Its type lives in the toolkit library (its
/// destructor is defined there), so that one thrown in the detector's module is caught as this
/// type everywhere.
class HubError : public InputError {
 public:
  enum class Reason {
    NotAvailable,  // the hub answered 401, 403 or 404: no such model, file or revision for us
    Unreachable,   // no answer: no network, a name that does not resolve, a time-out
    NotCached,     // offline, and the file is not in the cache
    Corrupt,       // a download or a cached blob whose size or hash is not what it must be
    Disk,          // the cache cannot be written: disk full, permission denied
    Protocol,      // an answer without the commit, hash or size a download needs, or another status
  };
  HubError(Reason reason, const std::string& what) : InputError(what), reason(reason) {}
  HubError(const HubError&) = default;
  ~HubError() override;
  const Reason reason;
};

}  // namespace velmori::toolkit
