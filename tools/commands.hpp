#pragma once
// The subcommands of the velmori tool. Each writes its results to `out` and its progress to
// `err`, and throws InputError for bad input.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmori::tool {

/// Files that every scene-reading subcommand accepts.
struct SceneFiles {
  std::string concepts;  // concepts file, may be empty
  std::string boxes;     // boxes file of an external detector, may be empty
};

struct DescribeOptions {
  std::vector<std::string> inputs;  // images and folders of images
  SceneFiles files;
  std::string outDir;  // overlay and heat maps go here when set
  bool json = false;
};

struct FieldOptions {
  std::string image;
  std::string name;
  std::string out;
  std::string attend;  // "x,y,w,h" or empty
  SceneFiles files;
};

struct QueryOptions {
  std::string image;
  std::string query;
  std::string out;
  SceneFiles files;
};

struct LearnOptions {
  std::string concept;
  std::string type;
  std::vector<std::string> examples;  // "IMAGE:x,y,w,h"
  std::vector<std::string> dimensions;
  std::string concepts;
  float threshold = 0.5f;
};

void describe(const DescribeOptions& options, std::ostream& out, std::ostream& err);
void field(const FieldOptions& options, std::ostream& out);
void query(const QueryOptions& options, std::ostream& out);
void learn(const LearnOptions& options, std::ostream& out);

}  // namespace velmori::tool
