#pragma once
// Nouns: the words a query names objects with, read as the classes of the objects found (those of
// a detector such as the COCO classes of facebook/detr-resnet-50, of a boxes file, of object
// concepts). A noun names a class by
// - the class's own name, in any case: "dog", "Dog", "cell phone", "dining table";
// - a plural: "dogs", "buses", "wine glasses", "ponies" (pony), "knives" (knife), "mice";
// - a common synonym of a COCO class, when that class is known: man, woman, people, child,
//   kid, boy, girl -> person; bike -> bicycle; motorbike, scooter -> motorcycle; plane ->
//   airplane; mug -> cup; phone, cellphone, smartphone -> cell phone; tv, television -> tv;
//   sofa -> couch; table -> dining table; fridge -> refrigerator; puppy -> dog; kitten -> cat;
//   pony -> horse; eagle, duck, gull -> bird (nounSynonyms() lists them all);
// - a word for several classes: "animal" (the animal classes), "vehicle", "fruit".
// In a query, the last words of a noun phrase that together name a class are one noun: "the red
// dining table" is red(dining table), "the traffic lights" is traffic light.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <velmori/toolkit/query.hpp>

namespace velmori::toolkit {

/// The classes among `classes` that `word` names (see above): one for a class, a plural or a
/// synonym, several for a word such as "animal"; empty when it names none.
std::vector<std::string> nounClasses(const std::string& word, const std::set<std::string>& classes);

/// `query` with its nouns written as the classes they name among `classes`: a noun phrase's last
/// words joined when together they name a class ("dining table"), plurals and synonyms replaced
/// by their class ("the bikes" -> bicycle). Words in `concepts` (the names of concepts, which
/// mean what they were made to mean), words for several classes and words that name no class
/// stay as written.
QueryNode resolveNouns(const QueryNode& query, const std::set<std::string>& classes,
                       const std::set<std::string>& concepts = {});

/// The synonyms this reads, each with the COCO class it names ("bike" -> "bicycle").
const std::map<std::string, std::string>& nounSynonyms();

/// The 80 classes of the COCO data set, which facebook/detr-resnet-50 (kDefaultDetector) and
/// most detectors are trained on.
const std::set<std::string>& cocoClasses();

}  // namespace velmori::toolkit
