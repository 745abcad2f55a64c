/*
 * Writes the advice shown for a word that was not understood, as command line options or as Python
 * calls. howToTeach settles the kind of the word first, and both writers start from the same
 * advice to learn it. Only a noun gets the further advice on boxes and detectors, since relations
 * and attributes do not come from those.
 */
#include <velmori/toolkit/teaching.hpp>

#include <vector>

#include <velmori/toolkit/detector.hpp>
#include <velmori/toolkit/nouns.hpp>

namespace velmori::toolkit {

namespace {

// The COCO class the default detector would find for `word`, if it names exactly one that
// nothing here knows yet.
std::string defaultDetectorClass(const std::string& word, const UnknownWordError& e) {
  // A word that fits several classes counts as no match, as does a class already among e.nouns;
  // the hint then asks for a detector by name.
  const std::vector<std::string> coco = nounClasses(word, cocoClasses());
  return coco.size() == 1 && !e.nouns.count(coco.front()) ? coco.front() : "";
}

std::string inTool(const std::string& word, const char* kind, bool noun, const std::string& coco) {
  // The kind is pasted in as the value of --type, so it has to stay one of the words that option
  // accepts.
  std::string hint = "learn it (velmori learn --concept " + word + " --type " + kind +
                     " --example IMAGE:x,y,w,h --concepts FILE) and give --concepts FILE";
  if (!noun) return hint;
  hint += ", give boxes of class '" + word + "' with --boxes FILE";
  if (!coco.empty())
    return hint + ", or give --detector default (" + kDefaultDetector + ", which finds objects of class '" + coco +
           "')";
  return hint + ", or give --detector NAME, a detector that knows it";
}

std::string inPython(const std::string& word, const char* kind, bool noun, const std::string& coco) {
  std::string hint = "learn it (space.learn('" + word + "', [(x, y, w, h)], kind='" + kind + "'))";
  if (!noun) return hint;
  hint += ", register a box detector whose boxes have class '" + word + "' (space.add_box_detector)";
  if (!coco.empty())
    return hint + ", or make the Space with detector='default' (" + kDefaultDetector +
           ", which finds objects of class '" + coco + "')";
  return hint + ", or make the Space with detector='ORG/NAME', a detector that knows it";
}

}  // namespace

std::string howToTeach(const UnknownWordError& e, Host host) {
  if (e.use == UnknownWordError::Use::Attribute || e.words.empty()) return "";
  const std::string& word = e.words.front();
  const bool relation = e.use == UnknownWordError::Use::Relation;
  // Only the first unknown word is explained. Being used as a relation wins over being written as
  // a noun, and what is neither is taught as an attribute.
  const bool noun = !relation && e.writtenAsNouns.count(word) > 0;
  const char* kind = relation ? "relation" : noun ? "object" : "attribute";
  const std::string coco = noun ? defaultDetectorClass(word, e) : "";
  return host == Host::Tool ? inTool(word, kind, noun, coco) : inPython(word, kind, noun, coco);
}

}  // namespace velmori::toolkit
