// Files in and out: the images a run finds, and the outputs it plans and writes, which never
// collide, never replace an input and never go through a symbolic link.
//
// This binary stands in for the C library's mkdir: while `refusal` holds an error number, a
// folder whose path holds "/refused" cannot be made and fails with it, as on a read-only file
// system or in a folder of another user (which root, running the tests, would not see).

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/files.hpp>

#include "temp_folder.hpp"

namespace {

// Zero lets every folder be made as usual. RefusedFolder stores an errno value here and puts zero
// back in TearDown. It is atomic because the mkdir below runs on whichever thread makes a folder,
// and one test writes from eight threads at once.
std::atomic<int> refusal{0};

}  // namespace

// C linkage and the exact C signature make this definition take the library's place: the dynamic
// linker finds the executable's symbol first, so calls made inside shared libraries,
// std::filesystem's among them, can land here too.
extern "C" int mkdir(const char* path, mode_t mode) {
  // RTLD_NEXT looks for the next mkdir after this one; calling mkdir by name here would recurse
  // without end. The static is initialised once, even when several threads arrive together.
  static const auto real = reinterpret_cast<int (*)(const char*, mode_t)>(::dlsym(RTLD_NEXT, "mkdir"));
  // The text is looked for anywhere in the path, so both "<dir>/refused" and "<dir>/refused/out"
  // fail, whichever of the two is tried first. Other folders of the same test are still made.
  if (refusal.load() != 0 && std::strstr(path, "/refused") != nullptr) {
    errno = refusal.load();
    return -1;
  }
  return real(path, mode);
}

namespace {

namespace fs = std::filesystem;
using velmori::testing::listing;
using velmori::testing::readFile;
using velmori::testing::TempFolder;
using velmori::testing::writeFile;
using velmori::toolkit::InputError;
using velmori::toolkit::OutputFolder;

// Gives "" when nothing is thrown, which then fails both an exact comparison and a search for a
// part of the message. Only InputError and its subclasses are turned into text; another exception
// leaves the function and fails the test.
std::string messageOf(const std::function<void()>& work) {
  try {
    work();
    return "";
  } catch (const InputError& e) {
    return e.what();
  }
}

// ---------------------------------------------------------------- finding images

class FindImages : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    // The tree has an image at each depth, one file that is no image, and a link `loop` to `sub`.
    // A search that followed the link would list c.png a second time as loop/c.png.
    fs::create_directories(dir / "pics" / "sub" / "deeper");
    for (const char* name : {"pics/b.png", "pics/a.JPG", "pics/notes.txt", "pics/sub/c.png", "pics/sub/deeper/d.webp"})
      writeFile(dir / name, "x");
    fs::create_directory_symlink(dir / "pics" / "sub", dir / "pics" / "loop");
  }

  // Joins the relative names with a space after each, so one string comparison checks both the set
  // and the order. SetUp never creates one.png: it is in the result only because an argument that
  // is no folder is passed through.
  std::string found(bool recursive, std::size_t* skipped = nullptr) {
    std::string text;
    for (const auto& image : velmori::toolkit::findImages({file("pics"), file("one.png")}, recursive, skipped))
      text += image.relative + " ";
    return text;
  }
};

TEST_F(FindImages, ListsAFolderInNameOrderAndCountsWhatItSkips) {
  std::size_t skipped = 0;
  // notes.txt is left out without being counted as skipped, and the upper-case extension of a.JPG
  // still marks an image.
  EXPECT_EQ(found(false, &skipped), "a.JPG b.png one.png ");  // a file argument is kept as given
  EXPECT_EQ(skipped, 2u);                                     // sub and the link to it
}

TEST_F(FindImages, RecursesWithoutFollowingLinksToFolders) {
  std::size_t skipped = 0;
  EXPECT_EQ(found(true, &skipped), "a.JPG b.png sub/c.png sub/deeper/d.webp one.png ");
  // The link to a folder is passed over here too, but it counts as skipped only when the search
  // does not recurse.
  EXPECT_EQ(skipped, 0u);
}

TEST_F(FindImages, AFolderWithoutImagesIsAnError) {
  fs::create_directories(dir / "empty");
  EXPECT_EQ(messageOf([&] { velmori::toolkit::findImages({file("empty")}, true); }),
            "folder '" + file("empty") + "' holds no images");
}

// ---------------------------------------------------------------- outputs

class Outputs : public TempFolder {};

TEST_F(Outputs, TwoOutputsOfOneNameStopTheRunBeforeAnythingIsWritten) {
  OutputFolder out(file("out"));
  out.plan("photo-objects.png", "a/photo.png");
  // The collision is found while planning, at the second claim of a name, and the message gives
  // both sources. That is why a run plans all its outputs before it writes the first.
  EXPECT_EQ(messageOf([&] { out.plan("photo-objects.png", "b/photo.jpg"); }),
            "output names collide: 'b/photo.jpg' and 'a/photo.png' would both write '" + file("out") +
                "/photo-objects.png'; nothing was written");
  // Planning does not even create the output folder; that is left to the first write.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(Outputs, AnInputIsNeverAnOutputUnderAnyName) {
  writeFile(dir / "photo.png", "input");
  // A hard link is a second name of the same file, so comparing paths would not find it. Only
  // photo.png is protected below, yet same.png has to be refused as well.
  fs::create_hard_link(dir / "photo.png", dir / "same.png");
  OutputFolder out(dir.string());
  out.protect(file("photo.png"));
  for (const char* name : {"photo.png", "same.png"})
    EXPECT_NE(messageOf([&] { out.plan(name, "x"); }).find("is an input of this run"), std::string::npos) << name;
  EXPECT_EQ(readFile(dir / "photo.png"), "input");
}

TEST_F(Outputs, NeverWritesThroughASymbolicLink) {
  writeFile(dir / "target.png", "keep");
  fs::create_directories(dir / "out");
  fs::create_symlink(dir / "target.png", dir / "out" / "link.png");
  fs::create_directory_symlink(dir, dir / "out" / "folderlink");
  OutputFolder out(file("out"));
  EXPECT_NE(messageOf([&] { out.plan("link.png", "x"); }).find("is a symbolic link"), std::string::npos);
  // A link in the middle of the path is refused like one at its end; otherwise new.png would land
  // in the folder the link points to, outside the output folder.
  EXPECT_NE(messageOf([&] { out.plan("folderlink/new.png", "x"); }).find("is a symbolic link"), std::string::npos);

  // A link that appears after planning is replaced, not followed.
  out.plan("late.png", "x");
  fs::create_symlink(dir / "target.png", dir / "out" / "late.png");
  EXPECT_NE(messageOf([&] { out.write("late.png", "new"); }).find("is a symbolic link"), std::string::npos);
  EXPECT_EQ(readFile(dir / "target.png"), "keep");
}

TEST_F(Outputs, WritesWholeFilesIntoNewSubfoldersFromSeveralThreads) {
  OutputFolder out(file("out"));
  std::vector<std::string> names;
  // Even k goes to sub0 and odd k to sub1, for example k = 4 gives sub0/deeper/p4.png. Four
  // threads thus need the same missing folders at once, and finding one already made by another
  // thread must not be an error.
  for (int k = 0; k < 8; ++k) names.push_back("sub" + std::to_string(k % 2) + "/deeper/p" + std::to_string(k) + ".png");
  // All names are planned on this thread before a writer starts, so the test asks for concurrent
  // calls of write alone, not of plan.
  for (const auto& name : names) out.plan(name, name);
  std::vector<std::thread> writers;
  for (const auto& name : names) writers.emplace_back([&out, name] { out.write(name, "contents of " + name); });
  for (auto& writer : writers) writer.join();
  for (const auto& name : names) EXPECT_EQ(readFile(dir / "out" / name), "contents of " + name);
  EXPECT_EQ(listing(dir / "out" / "sub0" / "deeper"), "p0.png p2.png p4.png p6.png");  // no temporary left
  EXPECT_NE(messageOf([&] { out.write("unplanned.png", ""); }).find("was not planned"), std::string::npos);
  // A plan is good for one write. The second attempt fails and, as the last line checks, leaves
  // the first contents in place.
  EXPECT_NE(messageOf([&] { out.write(names[0], "again"); }).find("was written already in this run"),
            std::string::npos);
  EXPECT_EQ(readFile(dir / "out" / names[0]), "contents of " + names[0]);
}

// An output folder that cannot be made says why: it said "No such file or directory" of the
// folder it then failed to open, whatever kept it from being made.
struct RefusedCase {
  const char* name;
  int error;
  // The text the C library gives for `error`, which has to close the message.
  const char* says;
};

// Lets a failing test show the case by its name; without it GoogleTest prints the raw bytes of the
// struct.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// TempFolder is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class RefusedFolder : public TempFolder, public ::testing::WithParamInterface<RefusedCase> {
 protected:
  // Runs after a failed expectation too, so the refusal never leaks into the next test.
  void TearDown() override {
    refusal = 0;
    TempFolder::TearDown();
  }
};

TEST_P(RefusedFolder, TheWriteNamesTheCause) {
  OutputFolder out(file("refused/out"));
  out.plan("x.png", "photo.png");
  // Set only after planning, so the failure belongs to the write. Neither `refused` nor
  // `refused/out` exists yet, and the message names the full folder wanted, whichever level
  // failed.
  refusal = GetParam().error;
  EXPECT_EQ(messageOf([&] { out.write("x.png", "png"); }), "cannot write '" + file("refused/out/x.png") +
                                                               "': cannot create the folder '" + file("refused/out") +
                                                               "': " + GetParam().says);
  EXPECT_FALSE(fs::exists(dir / "refused"));
}

INSTANTIATE_TEST_SUITE_P(Causes, RefusedFolder,
                         ::testing::Values(RefusedCase{"read_only_file_system", EROFS, "Read-only file system"},
                                           RefusedCase{"not_allowed", EACCES, "Permission denied"},
                                           RefusedCase{"disk_full", ENOSPC, "No space left on device"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Outputs, RefusesNamesThatLeaveTheFolder) {
  OutputFolder out(file("out"));
  // One name for each rule: a step to the parent, an absolute path, an empty part between slashes,
  // an empty name, and a "." part.
  for (const char* name : {"../x.png", "/etc/x.png", "a//b.png", "", "a/./b.png"})
    EXPECT_NE(messageOf([&] { out.plan(name, "x"); }).find("bad output name"), std::string::npos) << name;
}

// ---------------------------------------------------------------- reading

TEST_F(Outputs, ReadsARegularFileWithinItsLimit) {
  writeFile(dir / "f.txt", "12345");
  // The limit is inclusive: five bytes pass a limit of 5 and fail a limit of 4. The last argument
  // is the wording the error message begins with.
  EXPECT_EQ(velmori::toolkit::readRegularFile(file("f.txt"), 5, "file"), "12345");
  EXPECT_EQ(messageOf([&] { velmori::toolkit::readRegularFile(file("f.txt"), 4, "queries file"); }),
            "queries file '" + file("f.txt") + "' is 5 bytes, more than the limit of 4");
}

}  // namespace
