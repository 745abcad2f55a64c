#pragma once
// Internal (never installed; part of the detector's module): files of models on a Hugging Face
// hub, fetched once into the hub's standard cache and read from there afterwards, also by the
// Hugging Face tools themselves (and theirs by us):
//
//   <cache>/models--ORG--NAME/blobs/<etag>              the file's bytes, named by their hash
//   <cache>/models--ORG--NAME/snapshots/<commit>/<file>  a relative symbolic link to the blob
//   <cache>/models--ORG--NAME/refs/<branch>              the commit the branch was at
//
// A download goes to <etag>.incomplete beside the blobs, under an exclusive lock on
// <cache>/.locks/models--ORG--NAME/<etag>.lock (the lock the Hugging Face tools take), and is
// renamed into blobs/ only once its size and hash match what the hub announced: a failed or
// interrupted download never leaves a blob, and downloaders in several processes or threads
// share one download.

#include <string>

#include <velmori/toolkit/hub.hpp>

namespace velmori::toolkit {

/// The local path of `file` in model `repo` ("ORG/NAME" or "NAME") at `revision` (a branch, a
/// tag or a 40-hex commit), from the cache when it is there, else downloaded into it first. The
/// path is the snapshot's link, which opens the blob. Throws HubError, one line each:
/// "model 'ORG/NAME' is not available from https://huggingface.co (HTTP 403)",
/// "cannot reach https://huggingface.co for 'ORG/NAME': Could not resolve host ...",
/// "'config.json' of model 'ORG/NAME' (revision main) is not in the cache /x/hub and HF_HUB_OFFLINE
/// is set", a hash mismatch (nothing is cached then), a full disk; and InputError for a repo,
/// file or revision name that is not a plain relative name.
std::string hubFile(const std::string& repo, const std::string& file, const std::string& revision = "main",
                    const HubOptions& options = HubOptions::fromEnvironment());

/// The cache folder of model `repo`: <cache>/models--ORG--NAME.
std::string hubModelFolder(const std::string& repo, const HubOptions& options);

}  // namespace velmori::toolkit
