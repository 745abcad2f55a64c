// The hub client against a fake hub on 127.0.0.1: the cache layout, offline use, refusals
// (403, 404, a hash that does not match, a transfer cut short), and downloaders sharing one
// download.

#include <velmori/toolkit/hub.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "../../toolkit/detector/digest.hpp"
#include "../../toolkit/detector/hub_file.hpp"
#include "fake_hub.hpp"
#include "temp_folder.hpp"

namespace velmori::testing {
namespace {

namespace tk = velmori::toolkit;
using Reason = tk::HubError::Reason;

// Both commits are made up but have the real form of 40 lower-case hex digits. They differ so that
// a test can tell from the snapshot folder which one was used.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kNewCommit = "89abcdef0123456789abcdef0123456789abcdef";
// The cache turns the slash into two dashes, which gives the folder name that model() spells out
// below.
const std::string kRepo = "acme/detector";

// The digest the hub would announce for an LFS file. The string passed to forEtag only selects the
// algorithm by its form, 64 hex digits for sha256; hex() gives the digest of the bytes fed in.
std::string sha256(const std::string& bytes) {
  auto hash = tk::detail::ContentHash::forEtag(std::string(64, '0'), bytes.size());
  hash->update(bytes.data(), bytes.size());
  return hash->hex();
}

// The id git gives a file: a SHA-1 over a header holding the byte count, then the contents. The
// size therefore has to be known before the first update.
std::string gitBlob(const std::string& bytes) {
  auto hash = tk::detail::ContentHash::forEtag(std::string(40, '0'), bytes.size());
  hash->update(bytes.data(), bytes.size());
  return hash->hex();
}

// ---------------------------------------------------------------- the hashes files are named by

struct HashCase {
  const char* name;
  const char* etagForm;  // decides the hash: 64 digits sha256, 40 a git blob
  // A std::string rather than a C string, so that its size goes with the bytes, zero included.
  std::string bytes;
  const char* digest;
};
class ContentHashes : public ::testing::TestWithParam<HashCase> {};
TEST_P(ContentHashes, MatchKnownDigests) {
  const HashCase& c = GetParam();
  auto hash = tk::detail::ContentHash::forEtag(c.etagForm, c.bytes.size());
  // Stops the test here, since the lines below dereference the result, which is empty when no hash
  // fits the etag.
  ASSERT_TRUE(hash);
  hash->update(c.bytes.data(), c.bytes.size());
  EXPECT_EQ(hash->hex(), c.digest);
}
// The sha256 case uses a published test value and the other two are ids git itself gives. The
// newline in "hello\n" is part of the contents, and the empty blob still has a digest of its own
// because its header is hashed.
INSTANTIATE_TEST_SUITE_P(
    Hub, ContentHashes,
    ::testing::Values(HashCase{"sha256_abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "abc",
                               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                      HashCase{"git_blob_hello", "ce013625030ba8dba906f756967f9e9ca394464a", "hello\n",
                               "ce013625030ba8dba906f756967f9e9ca394464a"},
                      HashCase{"git_blob_empty", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391", "",
                               "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContentHashes, NoHashForOtherEtags) {
  // Three digits fit neither hash length; the two cases below have the right length but the wrong
  // characters.
  EXPECT_FALSE(tk::detail::ContentHash::forEtag("abc", 3));
  EXPECT_FALSE(tk::detail::ContentHash::forEtag(std::string(64, 'G'), 3));  // not hex
  EXPECT_FALSE(tk::detail::ContentHash::forEtag(std::string(64, 'A'), 3));  // hub etags are lower case
}

// ---------------------------------------------------------------- a fake hub and a fresh cache

class HubCache : public TempFolder {
 protected:
  // Points the client at this test's own server and an empty cache in its temporary folder, so
  // neither the network nor the user's cache plays a part. The five-second timeouts bound a
  // failure. Both files are published on main; a test that needs another answer serves the same
  // path again, which replaces the route.
  void SetUp() override {
    TempFolder::SetUp();
    options.endpoint = hub.endpoint();
    options.cacheDir = (dir / "hub").string();
    options.downloadTimeout = 5;
    options.etagTimeout = 5;
    publish("config.json", config, kCommit);
    publishLfs("model.safetensors", weights, kCommit);
  }

  // For example "/acme/detector/resolve/main/config.json". The fake hub looks up this exact text,
  // and a path it does not know gets its 404 answer.
  std::string resolve(const std::string& file, const std::string& revision = "main") const {
    return "/" + kRepo + "/resolve/" + revision + "/" + file;
  }

  // A small file kept in git: its etag is its git blob id.
  void publish(const std::string& file, const std::string& bytes, const std::string& commit,
               const std::string& revision = "main") {
    // The quotes belong to the HTTP form of an etag; the client has to strip them before it uses
    // the hash as a file name.
    hub.serve(resolve(file, revision),
              {200, {{"X-Repo-Commit", commit}, {"ETag", "\"" + gitBlob(bytes) + "\""}}, bytes});
  }

  // A file in LFS: the hub redirects to the store, naming the sha256 and size in X-Linked-*.
  void publishLfs(const std::string& file, const std::string& bytes, const std::string& commit,
                  std::optional<std::string> etag = std::nullopt, long contentLength = -1) {
    // Sets up two routes: the hub's own path, which carries the facts about the file, and the
    // store's path, which carries the bytes. A test can make them disagree through `etag` and
    // `contentLength`, or by serving the store path again.
    const std::string store = "/lfs-store/" + file;
    // The size stays that of `bytes` even when `etag` is replaced, so a test with a wrong hash
    // does not trip over the size first.
    hub.serve(resolve(file), {302,
                              {{"Location", hub.endpoint() + store},
                               {"X-Repo-Commit", commit},
                               {"X-Linked-Etag", "\"" + etag.value_or(sha256(bytes)) + "\""},
                               {"X-Linked-Size", std::to_string(bytes.size())}},
                              ""});
    // The store names neither commit nor hash, so the client must take both from the redirect
    // itself and not from where it leads.
    hub.serve(store, {200, {}, bytes, contentLength});
  }

  fs::path model() const { return dir / "hub" / "models--acme--detector"; }

  // Everything under blobs/ (nothing there after a refused download).
  std::string blobs() const { return fs::exists(model() / "blobs") ? listing(model() / "blobs") : ""; }

  // Checks the reason and hands the error back so that the caller can check its message. An
  // InputError that is no HubError is not caught here and fails the test.
  tk::HubError expectError(const std::string& file, Reason reason, const std::string& revision = "main") const {
    try {
      tk::hubFile(kRepo, file, revision, options);
    } catch (const tk::HubError& e) {
      EXPECT_EQ(e.reason, reason) << e.what();
      return e;
    }
    // Marks the test as failed but lets it go on, as a function with a return value cannot use
    // FAIL().
    ADD_FAILURE() << "no HubError for " << file;
    return tk::HubError(reason, "");
  }

  FakeHub hub;
  tk::HubOptions options;
  const std::string config = "{\"model_type\": \"detr\"}\n";
  // 300000 + 3 = 300003 bytes, the number expected in the message about a download that is too
  // long. At this size the body does not arrive in one small read.
  const std::string weights = std::string(300000, 'w') + "end";
};

TEST_F(HubCache, LaysOutBlobsSnapshotsAndRefsAsTheHuggingFaceTools) {
  const std::string configPath = tk::hubFile(kRepo, "config.json", "main", options);
  const std::string weightsPath = tk::hubFile(kRepo, "model.safetensors", "main", options);
  EXPECT_EQ(configPath, (model() / "snapshots" / kCommit / "config.json").string());
  EXPECT_EQ(readFile(configPath), config);
  EXPECT_EQ(readFile(weightsPath), weights);
  // The link is relative, so the cache can be moved as a whole. Two steps up lead from
  // snapshots/<commit>/ to the model's folder.
  EXPECT_EQ(fs::read_symlink(configPath).string(), "../../blobs/" + gitBlob(config));
  EXPECT_EQ(fs::read_symlink(weightsPath).string(), "../../blobs/" + sha256(weights));
  // The ref holds the bare commit without a newline.
  EXPECT_EQ(readFile(model() / "refs" / "main"), kCommit);
  // Only the two blobs: no partial file left.
  const std::string both = gitBlob(config) < sha256(weights) ? gitBlob(config) + " " + sha256(weights)
                                                             : sha256(weights) + " " + gitBlob(config);
  // listing() gives the names in order, and which of the two hashes sorts first is not evident, so
  // the expected text is built by comparing them.
  EXPECT_EQ(blobs(), both);
  // The lock lies beside the model folders, not inside them, and stays behind after the download.
  EXPECT_TRUE(fs::exists(dir / "hub" / ".locks" / "models--acme--detector" / (sha256(weights) + ".lock")));
}

TEST_F(HubCache, TokenGoesToTheHubButNotToTheStoreItRedirectsTo) {
  options.token = "hf_secret";
  // The store on another host name (the same server): curl keeps the header from it.
  const std::string store = "http://localhost:" + hub.endpoint().substr(hub.endpoint().rfind(':') + 1);
  hub.serve(resolve("model.safetensors"), {302,
                                           {{"Location", store + "/lfs-store/model.safetensors"},
                                            {"X-Repo-Commit", kCommit},
                                            {"X-Linked-Etag", "\"" + sha256(weights) + "\""},
                                            {"X-Linked-Size", std::to_string(weights.size())}},
                                           ""});
  EXPECT_EQ(readFile(tk::hubFile(kRepo, "model.safetensors", "main", options)), weights);
  // The line end is part of the search, so the header must hold the whole token and nothing after
  // it.
  EXPECT_NE(hub.lastRequest("HEAD", resolve("model.safetensors")).find("Authorization: Bearer hf_secret\r\n"),
            std::string::npos);
  const std::string get = hub.lastRequest("GET", "/lfs-store/model.safetensors");
  // lastRequest gives "" when no such request came, and that would pass the next check without
  // proving anything.
  ASSERT_FALSE(get.empty());
  EXPECT_EQ(get.find("Authorization"), std::string::npos) << get;
}

TEST_F(HubCache, FileInFolderLinksBackUpToTheBlobs) {
  publish("sub/dir/extra.json", "{}", kCommit);
  const std::string path = tk::hubFile(kRepo, "sub/dir/extra.json", "main", options);
  // Two folders in the file's name add two steps to the usual two, so the link climbs four levels.
  EXPECT_EQ(fs::read_symlink(path).string(), "../../../../blobs/" + gitBlob("{}"));
  EXPECT_EQ(readFile(path), "{}");
}

TEST_F(HubCache, CachedFileIsUsedWithoutAnyRequest) {
  const std::string first = tk::hubFile(kRepo, "model.safetensors", "main", options);
  // The counts are taken after the first call has filled the cache. The single GET went to the
  // store, as the facts about the file were asked for with HEAD.
  const int heads = hub.count("HEAD"), gets = hub.count("GET");
  EXPECT_EQ(gets, 1);
  EXPECT_EQ(tk::hubFile(kRepo, "model.safetensors", "main", options), first);
  // A commit needs no ref to be looked up. The file is published under main only, so a request
  // with the commit in its path would have been answered with 404.
  EXPECT_EQ(tk::hubFile(kRepo, "model.safetensors", kCommit, options), first);  // the commit itself
  EXPECT_EQ(hub.count("HEAD"), heads);
  EXPECT_EQ(hub.count("GET"), gets);
}

TEST_F(HubCache, OfflineReadsTheCacheOnlyAndSaysWhatIsMissing) {
  options.offline = true;
  // With nothing cached yet, being offline must end in an error that names file, model and
  // revision, not in an attempt to connect.
  const tk::HubError missing = expectError("config.json", Reason::NotCached);
  EXPECT_NE(
      std::string(missing.what()).find("'config.json' of model 'acme/detector' (revision main) is not in the cache"),
      std::string::npos)
      << missing.what();
  EXPECT_EQ(hub.count("HEAD") + hub.count("GET"), 0);
  options.offline = false;
  const std::string path = tk::hubFile(kRepo, "config.json", "main", options);
  options.offline = true;
  EXPECT_EQ(tk::hubFile(kRepo, "config.json", "main", options), path);
  // The one HEAD comes from the online call in the middle; neither offline call added another.
  EXPECT_EQ(hub.count("HEAD"), 1);
}

TEST_F(HubCache, RefreshFollowsTheBranchToItsNewCommit) {
  tk::hubFile(kRepo, "config.json", "main", options);
  const std::string changed = "{\"model_type\": \"detr\", \"d_model\": 128}\n";
  publish("config.json", changed, kNewCommit);
  // Without refresh the cached ref decides, so main still means the old commit although the hub
  // has moved on.
  EXPECT_EQ(readFile(tk::hubFile(kRepo, "config.json", "main", options)), config);  // cached, not asked
  options.refresh = true;
  const std::string path = tk::hubFile(kRepo, "config.json", "main", options);
  // The new commit gets a snapshot folder of its own, and the ref is moved to it.
  EXPECT_EQ(path, (model() / "snapshots" / kNewCommit / "config.json").string());
  EXPECT_EQ(readFile(path), changed);
  EXPECT_EQ(readFile(model() / "refs" / "main"), kNewCommit);
}

TEST_F(HubCache, RefreshWithoutNetworkFallsBackToTheCache) {
  const std::string path = tk::hubFile(kRepo, "config.json", "main", options);
  options.refresh = true;
  // A refresh that cannot connect gives the cached path instead of throwing Unreachable. The error
  // remains for a cache without the file, as UnreachableHubIsToldApartFromAMissingModel checks.
  options.endpoint = "http://127.0.0.1:1";  // nothing listens there
  EXPECT_EQ(tk::hubFile(kRepo, "config.json", "main", options), path);
}

TEST_F(HubCache, RenamedModelIsFollowed) {
  // The Location is a path without a host, to be resolved against the endpoint. This redirect
  // names no commit, unlike the one for an LFS file, so the client has to follow it and take
  // commit and etag from the answer there.
  hub.serve(resolve("config.json", "old"), {307, {{"Location", resolve("config.json")}}, ""});
  EXPECT_EQ(readFile(tk::hubFile(kRepo, "config.json", "old", options)), config);
  // The ref is stored under the revision that was asked for.
  EXPECT_EQ(readFile(model() / "refs" / "old"), kCommit);
}

struct RefusalCase {
  const char* name;
  // Served for both HEAD and GET, so one case can fail on its headers and another only once the
  // body is read.
  FakeResponse response;
  Reason reason;
  const char* message;  // a part of the error
};
class HubRefusals : public HubCache, public ::testing::WithParamInterface<RefusalCase> {};
TEST_P(HubRefusals, SayWhyInOneLineAndCacheNothing) {
  const RefusalCase& c = GetParam();
  // Takes the place of the good answer that SetUp published.
  hub.serve(resolve("config.json"), c.response);
  const tk::HubError error = expectError("config.json", c.reason);
  EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
  // No blob, snapshot or ref may remain: a ref or link left by a failed call would look like a
  // cached file to the next one.
  EXPECT_EQ(blobs(), "");
  EXPECT_FALSE(fs::exists(model() / "snapshots"));
  EXPECT_FALSE(fs::exists(model() / "refs"));
}
// The last two cases differ in how they fail. "hellO\n" has the same six bytes in length as
// "hello\n", so only the hash shows the damage and the reason is Corrupt. In cut_short six bytes
// are announced and three sent, so the transfer itself fails before any hash is compared, and the
// reason is Unreachable. The earlier cases fail on the status or the headers.
INSTANTIATE_TEST_SUITE_P(
    Hub, HubRefusals,
    ::testing::Values(
        RefusalCase{"forbidden",
                    {403, {}, ""},
                    Reason::NotAvailable,
                    "model 'acme/detector' is not available from http://127.0.0.1:"},
        RefusalCase{"no_model", {404, {{"X-Error-Code", "RepoNotFound"}}, ""}, Reason::NotAvailable, "(HTTP 404)"},
        RefusalCase{"no_file",
                    {404, {{"X-Error-Code", "EntryNotFound"}}, ""},
                    Reason::NotAvailable,
                    "model 'acme/detector' has no file 'config.json' at revision main"},
        RefusalCase{"server_error", {500, {}, ""}, Reason::Protocol, "answered HTTP 500"},
        RefusalCase{"no_commit",
                    {200, {{"ETag", "\"ce013625030ba8dba906f756967f9e9ca394464a\""}}, "hello\n"},
                    Reason::Protocol,
                    "gave no commit"},
        RefusalCase{"etag_no_hash",
                    {200, {{"X-Repo-Commit", kCommit}, {"ETag", "\"v1\""}}, "x"},
                    Reason::Protocol,
                    "an ETag that is no hash: 'v1'"},
        RefusalCase{
            "hash_mismatch",
            {200, {{"X-Repo-Commit", kCommit}, {"ETag", "\"ce013625030ba8dba906f756967f9e9ca394464a\""}}, "hellO\n"},
            Reason::Corrupt,
            "does not match its git sha1 ce013625030ba8dba906f756967f9e9ca394464a"},
        RefusalCase{
            "cut_short",
            {200, {{"X-Repo-Commit", kCommit}, {"ETag", "\"ce013625030ba8dba906f756967f9e9ca394464a\""}}, "hel", 6},
            Reason::Unreachable,
            "stopped: transfer closed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubCache, LfsDownloadWithWrongHashLeavesNoBlob) {
  // The announced hash is that of a text one byte longer, while the announced size matches what is
  // sent, so the download completes and only the final comparison can refuse it.
  publishLfs("model.safetensors", weights, kCommit, sha256(weights + "x"));
  const tk::HubError error = expectError("model.safetensors", Reason::Corrupt);
  EXPECT_NE(std::string(error.what()).find("does not match its sha256"), std::string::npos) << error.what();
  EXPECT_EQ(blobs(), "");
  EXPECT_FALSE(fs::exists(model() / "snapshots"));
}

TEST_F(HubCache, DownloadLongerThanAnnouncedIsRefused) {
  // The store sends more bytes than the hub announced in X-Linked-Size.
  publishLfs("model.safetensors", weights, kCommit);
  // 300007 bytes come where 300003 were announced. The Content-Length here agrees with the body,
  // so the HTTP transfer has nothing to object to; the client must count against the hub's number.
  hub.serve("/lfs-store/model.safetensors", {200, {}, weights + "more"});
  const tk::HubError error = expectError("model.safetensors", Reason::Corrupt);
  EXPECT_NE(std::string(error.what()).find("longer than the 300003 bytes announced"), std::string::npos)
      << error.what();
  EXPECT_EQ(blobs(), "");
}

TEST_F(HubCache, ErrorPageOfTheStoreIsNotTakenForTheFile) {
  publishLfs("model.safetensors", weights, kCommit);
  // The status of the store's answer has to be checked before its body is used. Were the page
  // taken for the file, the reason would be Corrupt, not NotAvailable.
  hub.serve("/lfs-store/model.safetensors", {403, {}, "AccessDenied"});
  expectError("model.safetensors", Reason::NotAvailable);
  EXPECT_EQ(blobs(), "");
}

TEST_F(HubCache, FileLargerThanTheLimitIsRefusedBeforeDownloading) {
  // The file has 300003 bytes. X-Linked-Size tells this in the answer to HEAD, so the refusal
  // costs no GET.
  options.maxFileBytes = 1000;
  const tk::HubError error = expectError("model.safetensors", Reason::Protocol);
  EXPECT_NE(std::string(error.what()).find("more than the limit of 1000"), std::string::npos) << error.what();
  EXPECT_EQ(hub.count("GET"), 0);
}

TEST_F(HubCache, FileLargerThanTheFreeSpaceIsRefusedBeforeDownloading) {
  // 2^60 bytes, about 1.15 million terabytes, to exceed the free space of the machine running the
  // test. The operand is 64 bits wide because shifting a 32-bit int by 60 is undefined.
  const std::string huge = std::to_string(std::uint64_t{1} << 60);
  hub.serve(resolve("model.safetensors"), {302,
                                           {{"Location", hub.endpoint() + "/lfs-store/model.safetensors"},
                                            {"X-Repo-Commit", kCommit},
                                            {"X-Linked-Etag", "\"" + sha256(weights) + "\""},
                                            {"X-Linked-Size", huge}},
                                           ""});
  // Raised to the maximum so that the size limit does not refuse the file before the disk space is
  // looked at.
  options.maxFileBytes = UINT64_MAX;
  const tk::HubError error = expectError("model.safetensors", Reason::Disk);
  EXPECT_NE(std::string(error.what()).find("not enough disk space"), std::string::npos) << error.what();
  EXPECT_EQ(hub.count("GET"), 0);
}

TEST_F(HubCache, CacheThatCannotBeWrittenIsADiskError) {
  // No folder can be made below a regular file, whoever runs the test; taking away write
  // permission would not stop root.
  writeFile(dir / "plain-file", "x");
  options.cacheDir = (dir / "plain-file" / "hub").string();
  const tk::HubError error = expectError("config.json", Reason::Disk);
  EXPECT_NE(std::string(error.what()).find("cannot write"), std::string::npos) << error.what();
}

TEST_F(HubCache, UnreachableHubIsToldApartFromAMissingModel) {
  // The cache is empty here, so there is nothing to fall back on and the connection failure must
  // be reported as such.
  options.endpoint = "http://127.0.0.1:1";
  const tk::HubError error = expectError("config.json", Reason::Unreachable);
  EXPECT_NE(
      std::string(error.what()).find("cannot reach http://127.0.0.1:1 for 'config.json' of model 'acme/detector'"),
      std::string::npos)
      << error.what();
}

TEST_F(HubCache, DamagedCachedBlobIsRefusedUnlessVerifyingIsOff) {
  const std::string path = tk::hubFile(kRepo, "model.safetensors", "main", options);
  {
    // canonical() follows the snapshot's link to the blob itself. Opening for both reading and
    // writing keeps the contents; writing alone would truncate the file.
    std::fstream blob(fs::canonical(path), std::ios::in | std::ios::out | std::ios::binary);
    blob.seekp(1000);
    // Replaces one 'w' in place, so the size stays 300003 and only hashing the cached file again
    // can show the change.
    blob.put('X');
  }
  // The damage is reported, not mended by a silent new download.
  const tk::HubError error = expectError("model.safetensors", Reason::Corrupt);
  EXPECT_NE(std::string(error.what()).find("does not match the hash it is named by"), std::string::npos)
      << error.what();
  options.verifyCached = false;
  // With the check off the same path comes back although the blob is still damaged.
  EXPECT_EQ(tk::hubFile(kRepo, "model.safetensors", "main", options), path);
}

TEST_F(HubCache, DamagedRefIsReported) {
  tk::hubFile(kRepo, "config.json", "main", options);
  writeFile(model() / "refs" / "main", "not a commit");
  // A ref that holds no commit is an error, not a missing entry that would send the client to the
  // hub.
  expectError("config.json", Reason::Corrupt);
}

TEST_F(HubCache, ConcurrentDownloadersShareOneDownload) {
  // Each thread writes only its own slot of these two vectors, which keep their size while the
  // threads run, so no lock is needed.
  std::vector<std::string> paths(6);
  std::vector<std::string> errors(6);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < paths.size(); ++k)
    threads.emplace_back([&, k] {
      // An exception that left the thread's function would end the whole test program, so its
      // message is kept for the main thread to check.
      try {
        paths[k] = tk::hubFile(kRepo, "model.safetensors", "main", options);
      } catch (const std::exception& e) {
        errors[k] = e.what();
      }
    });
  for (auto& thread : threads) thread.join();
  for (std::size_t k = 0; k < paths.size(); ++k) {
    EXPECT_EQ(errors[k], "");
    EXPECT_EQ(paths[k], paths[0]);
  }
  EXPECT_EQ(readFile(paths[0]), weights);
  // All six start with an empty cache, yet the bytes are fetched once: the others have to wait for
  // the first and then use its blob. HEAD requests are not counted, as the sharing concerns the
  // download.
  EXPECT_EQ(hub.count("GET", "/lfs-store/model.safetensors"), 1);
  EXPECT_EQ(blobs(), sha256(weights));
}

// ---------------------------------------------------------------- names and settings

struct NameCase {
  const char* name;
  const char* repo;
  const char* file;
  const char* revision;
  // A part of the message that tells which of the three names was refused.
  const char* message;
};
class HubNames : public ::testing::TestWithParam<NameCase> {};
TEST_P(HubNames, AreRefusedBeforeAnyRequest) {
  const NameCase& c = GetParam();
  tk::HubOptions options;
  // Nothing listens at this endpoint and the cache folder does not exist, so a name that got past
  // the checks would end in a HubError instead of the expected InputError.
  options.endpoint = "http://127.0.0.1:1";
  options.cacheDir = "/nonexistent/velmori-hub";
  try {
    tk::hubFile(c.repo, c.file, c.revision, options);
    FAIL() << "accepted";
  } catch (const tk::HubError& e) {
    // HubError is itself an InputError, so its handler has to come first; otherwise a failed
    // connection could pass for a refused name.
    FAIL() << "a name error was expected, got: " << e.what();
  } catch (const tk::InputError& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}
// The double dash is refused because the cache joins the parts of a model name with it: org/na--me
// would become models--org--na--me, which no longer tells where the parts end.
INSTANTIATE_TEST_SUITE_P(
    Hub, HubNames,
    ::testing::Values(NameCase{"parent_in_repo", "../etc", "config.json", "main", "not a model name"},
                      NameCase{"three_parts", "a/b/c", "config.json", "main", "not a model name"},
                      NameCase{"double_dash", "org/na--me", "config.json", "main", "not a model name"},
                      NameCase{"empty_repo", "", "config.json", "main", "not a model name"},
                      NameCase{"file_escapes", "org/name", "../../../etc/passwd", "main", "not a file name"},
                      NameCase{"absolute_file", "org/name", "/etc/passwd", "main", "not a file name"},
                      NameCase{"file_with_newline", "org/name", "a\nb", "main", "not a file name"},
                      NameCase{"revision_escapes", "org/name", "config.json", "../../x", "not a revision name"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets environment variables for one test and puts back what was there.
class Environment : public ::testing::Test {
 protected:
  void set(const char* name, const char* value) {
    // Only the first change of a variable saves its value; a later one would save what the test
    // itself had set.
    if (saved.count(name) == 0) {
      const char* old = std::getenv(name);
      // An empty optional means the variable was not set at all, which is restored differently
      // from one set to an empty string.
      saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // Goes through set(), so TearDown restores these too. Tests call it first because the settings
  // of the machine running them would otherwise change the results. HOME is not among them.
  void clearAll() {
    for (const char* name : {"HF_ENDPOINT", "HF_HUB_CACHE", "HF_HOME", "XDG_CACHE_HOME", "HF_TOKEN", "HF_HUB_OFFLINE",
                             "HF_HUB_DOWNLOAD_TIMEOUT", "HF_HUB_ETAG_TIMEOUT"})
      set(name, nullptr);
  }
  std::map<std::string, std::optional<std::string>> saved;
};

TEST_F(Environment, CacheFolderComesFromTheFirstVariableSet) {
  clearAll();
  set("HOME", "/home/u");
  // The variables are added from the weakest to the strongest, and the earlier ones stay set, so
  // each step shows that the new one wins. What is appended shrinks on the way:
  // "/.cache/huggingface/hub" to HOME, "/huggingface/hub" to XDG_CACHE_HOME, "/hub" to HF_HOME and
  // nothing to HF_HUB_CACHE.
  EXPECT_EQ(tk::HubOptions::fromEnvironment().cacheDir, "/home/u/.cache/huggingface/hub");
  set("XDG_CACHE_HOME", "/xdg");
  EXPECT_EQ(tk::HubOptions::fromEnvironment().cacheDir, "/xdg/huggingface/hub");
  set("HF_HOME", "/hf");
  EXPECT_EQ(tk::HubOptions::fromEnvironment().cacheDir, "/hf/hub");
  set("HF_HUB_CACHE", "/cache");
  EXPECT_EQ(tk::HubOptions::fromEnvironment().cacheDir, "/cache");
}

TEST_F(Environment, SettingsAreReadAsTheHuggingFaceToolsReadThem) {
  clearAll();
  tk::HubOptions defaults = tk::HubOptions::fromEnvironment();
  EXPECT_EQ(defaults.endpoint, "https://huggingface.co");
  EXPECT_FALSE(defaults.offline);
  EXPECT_EQ(defaults.downloadTimeout, 10);
  set("HF_ENDPOINT", "http://mirror.example/");
  set("HF_TOKEN", "hf_secret");
  set("HF_HUB_DOWNLOAD_TIMEOUT", "300");
  set("HF_HUB_ETAG_TIMEOUT", "1.5");
  const tk::HubOptions options = tk::HubOptions::fromEnvironment();
  // The slash at the end is dropped, since request paths begin with one of their own.
  EXPECT_EQ(options.endpoint, "http://mirror.example");
  EXPECT_EQ(options.token, "hf_secret");
  EXPECT_EQ(options.downloadTimeout, 300);
  // Timeouts may be fractions of a second.
  EXPECT_EQ(options.etagTimeout, 1.5);
  // The words count in any mix of cases, and below, an empty value means the same as "0".
  for (const char* yes : {"1", "TRUE", "yes", "On"}) {
    set("HF_HUB_OFFLINE", yes);
    EXPECT_TRUE(tk::HubOptions::fromEnvironment().offline) << yes;
  }
  for (const char* no : {"0", "false", ""}) {
    set("HF_HUB_OFFLINE", no);
    EXPECT_FALSE(tk::HubOptions::fromEnvironment().offline) << no;
  }
}

TEST_F(Environment, BadSettingsAreRefusedInOneLine) {
  clearAll();
  set("HF_HUB_DOWNLOAD_TIMEOUT", "soon");
  EXPECT_THROW(tk::HubOptions::fromEnvironment(), tk::InputError);
  set("HF_HUB_DOWNLOAD_TIMEOUT", "-3");
  // "-3" is a readable number, unlike "soon", so this checks the range and not the parsing.
  EXPECT_THROW(tk::HubOptions::fromEnvironment(), tk::InputError);
  set("HF_HUB_DOWNLOAD_TIMEOUT", nullptr);
  set("HF_ENDPOINT", "ftp://example.org");
  // The bad timeout was removed first, so that only the endpoint's scheme can be the cause.
  EXPECT_THROW(tk::HubOptions::fromEnvironment(), tk::InputError);
}

}  // namespace
}  // namespace velmori::testing
