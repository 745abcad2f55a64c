#pragma once
// Internal (never installed): what the hub client in the detector's module shares with the
// toolkit library, where the hub's settings are read (hub.hpp).

#include <string>

namespace velmori::toolkit::detail {

/// Throws InputError unless `endpoint` is an http:// or https:// address.
void checkHubEndpoint(const std::string& endpoint);

}  // namespace velmori::toolkit::detail
