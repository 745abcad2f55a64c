#pragma once
// What the velmori tool prints: tables of scene reports, query results, learned concepts, and
// the progress bar.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <velmori/toolkit/answers.hpp>
#include <velmori/toolkit/learn.hpp>
#include <velmori/toolkit/query.hpp>
#include <velmori/toolkit/render.hpp>
#include <velmori/toolkit/report.hpp>

namespace velmori::tool {

/// "1 object", "2 objects": a count with the word that agrees with it.
std::string plural(std::size_t n, const std::string& one, const std::string& many);

/// The report as tables: a line for the image, its objects with their attribute scores, their
/// shape, size and material words, then the relation scores per (object, landmark) pair.
std::string formatReport(const toolkit::SceneReport& report);
/// One word of the vocabulary as `velmori vocabulary` lists it.
struct VocabularyRow {
  std::string word, kind, scored, synonyms;
};
/// The words as a table: word, kind, how it is scored, synonyms.
std::string formatVocabulary(const std::vector<VocabularyRow>& rows);
/// "min ..  max ..  mean .." of a field.
std::string statsLine(const toolkit::FieldStats& stats);
/// The lines of one query's result.
std::string formatQuery(const toolkit::QueryResult& result, const std::optional<std::string>& heatmap);
/// The parsed query, the ranked answers (one line each: rank, id, box, score, landmark), the peak
/// (the centre of the best answer) and the heat map written.
std::string formatAnswers(const toolkit::QueryResult& result, const std::vector<toolkit::Answer>& answers,
                          const std::vector<core::DetectedObject>& objects, const std::optional<std::string>& heatmap);
/// What learning found: the concept, its kind and source, and its parameters per dimension.
std::string formatLearned(const toolkit::LearnResult& learned);

/// A one-line bar on standard error, redrawn in place ("\r"); shown only when asked to.
class ProgressBar {
 public:
  ProgressBar(std::ostream& err, std::size_t total, bool shown) : err(err), total(total), shown(shown) {}
  void step(std::size_t done, const std::string& name);
  /// Wipes the bar so that a message can be printed on a clean line.
  void clear();

 private:
  std::ostream& err;
  std::size_t total;
  bool shown;
  bool drawn = false;
};

}  // namespace velmori::tool
