// A concepts file whose writer is killed at any moment (SIGKILL, which no program can hold
// back): a reader finds the old document or the new one, never a mix of the two, and the next
// writer leaves a whole file that any JSON reader takes.
//
// This binary stands in for the C library's write, pwrite, ftruncate and rename: the toolkit's
// calls reach the executable's definitions first. In a child that arms them, the n-th call kills
// the process, a write after writing half of its bytes. Counting n up until a child lives to the
// end visits every moment of the writer's work: within and between its system calls.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include <velmori/toolkit/concepts.hpp>

#include "temp_folder.hpp"

namespace {

std::atomic<long> callsBeforeKill{-1};  // -1: never

bool killNow() { return callsBeforeKill.load() >= 0 && callsBeforeKill.fetch_sub(1) == 0; }

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t count) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (killNow()) {
    real(fd, data, count / 2);
    ::raise(SIGKILL);
  }
  return real(fd, data, count);
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (killNow()) {
    real(fd, data, count / 2, offset);
    ::raise(SIGKILL);
  }
  return real(fd, data, count, offset);
}

extern "C" int ftruncate(int fd, off_t length) noexcept {
  static const auto real = next<int (*)(int, off_t)>("ftruncate");
  if (killNow()) ::raise(SIGKILL);
  return real(fd, length);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  if (killNow()) ::raise(SIGKILL);
  return real(from, to);
}

namespace {

namespace fs = std::filesystem;
using velmori::testing::readFile;
using velmori::testing::TempFolder;
using velmori::testing::writeFile;
using velmori::toolkit::ConceptSet;

const char* kOld = R"({
  "version": 1,
  "concepts": {
    "left": {"type": "relation", "model": "linear", "thetas": {"x_diff": -1.0}},
    "near": {"type": "relation", "model": "linear", "thetas": {"bias": 1, "x_diff_sq": -8, "y_diff_sq": -8}},
    "right": {"type": "relation", "model": "linear", "thetas": {"x_diff": 1.0}}
  }
})";

std::set<std::string> names(const ConceptSet& set) {
  std::set<std::string> out;
  for (const auto& entry : set) out.insert(entry.first);
  return out;
}

struct KillCase {
  const char* name;
  bool hardLinked;              // rewritten in place; else a new file is renamed over it
  void (*change)(ConceptSet&);  // the update the writer is killed in
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

void grow(ConceptSet& set) {
  for (int k = 0; k < 40; ++k) {
    auto c = set.at("left");
    c.name = "added" + std::to_string(k);
    set[c.name] = c;
  }
}

void shrink(ConceptSet& set) {
  set.erase("near");
  set.erase("right");
}

class KilledWriter : public TempFolder, public ::testing::WithParamInterface<KillCase> {
 protected:
  void freshFile() {
    fs::remove(dir / "c.json");
    fs::remove(dir / "other-name.json");
    writeFile(dir / "c.json", kOld);
    if (GetParam().hardLinked) fs::create_hard_link(dir / "c.json", dir / "other-name.json");
  }

  // Runs the update in a child that is killed at its n-th call; true when it was.
  bool killedAt(long n) {
    const pid_t child = ::fork();
    if (child == 0) {
      callsBeforeKill = n;
      velmori::toolkit::updateConcepts(file("c.json"), GetParam().change);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return false;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status << " at call " << n;
    return true;
  }
};

TEST_P(KilledWriter, LeavesTheOldOrTheNewDocumentAndTheNextWriterAWholeFile) {
  ConceptSet before = velmori::toolkit::parseConcepts(kOld), after = before;
  GetParam().change(after);
  long kills = 0;
  for (long n = 0; n < 200; ++n) {
    freshFile();
    if (!killedAt(n)) break;
    ++kills;
    const std::set<std::string> found = names(velmori::toolkit::readConcepts(file("c.json")));
    EXPECT_TRUE(found == names(before) || found == names(after)) << "killed at call " << n;
    // The next writer settles what the killed one left: a plain JSON reader takes the file.
    velmori::toolkit::updateConcepts(file("c.json"), [](ConceptSet& set) { set["late"] = set.at("left"); });
    const auto doc = nlohmann::json::parse(readFile(dir / "c.json"), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "killed at call " << n << ": " << readFile(dir / "c.json");
    EXPECT_EQ(doc["concepts"].count("late"), 1u);
    if (GetParam().hardLinked) {
      EXPECT_TRUE(fs::equivalent(dir / "c.json", dir / "other-name.json"));
    }
  }
  EXPECT_GE(kills, 2) << "the writer was never killed in its work";
  EXPECT_EQ(names(velmori::toolkit::readConcepts(file("c.json"))), names(after)) << "the last child lived";
}

INSTANTIATE_TEST_SUITE_P(
    Writers, KilledWriter,
    ::testing::Values(KillCase{"in_place_growing", true, grow}, KillCase{"in_place_shrinking", true, shrink},
                      KillCase{"renamed_growing", false, grow}, KillCase{"renamed_shrinking", false, shrink}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
