/*
 * Turns the toolkit's results into text for the terminal. The format functions build their text in
 * a string stream and return it; only the progress bar writes straight to a stream it was given. A
 * table is gathered first as rows of finished strings with the header as row one, so numbers are
 * already rounded when printTable measures the columns. A scene report runs through the object,
 * word and relation tables in turn, and the last two leave themselves out when they have nothing
 * to show.
 */
#include "printing.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <map>
#include <sstream>
#include <vector>

#include <velmori/toolkit/error.hpp>

namespace velmori::tool {

namespace {

// Two decimals; values that round to zero print as 0.00 (or +0.00), never as -0.00.
std::string number(double value) {
  // Answered before any formatting, since a stream may print a NaN with a sign.
  if (std::isnan(value)) return "nan";
  std::ostringstream text;
  // -0.004 becomes 0.00 here, while -0.005 is not below the limit and prints as -0.01.
  if (std::fabs(value) < 0.005) value = 0.0;
  text << std::fixed << std::setprecision(2) << value;
  return text.str();
}

std::string boxText(const core::LocalizedObject& o) {
  return std::to_string(o.x) + "," + std::to_string(o.y) + "," + std::to_string(o.w) + "," + std::to_string(o.h);
}

using Rows = std::vector<std::vector<std::string>>;

// Two passes: the first finds the widest cell of each column, the second pads and writes.
void printTable(std::ostream& out, const Rows& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length: the list of widths grows to the longest row and never shrinks.
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t k = 0; k < row.size(); ++k) widths[k] = std::max(widths[k], row[k].size());
  }
  for (const auto& row : rows) {
    std::string line;
    // Each cell is filled to its column's width plus a gap of two: in a column 6 wide, a cell of 3
    // gets 6 - 3 + 2 = 5 spaces. The last cell is padded too, so the spaces at the end of the line
    // are stripped afterwards.
    for (std::size_t k = 0; k < row.size(); ++k)
      line += row[k] + std::string(widths[k] > row[k].size() ? widths[k] - row[k].size() + 2 : 2, ' ');
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n';
  }
}

// Four significant digits rather than fixed decimals, so small model parameters keep their detail:
// 0.0012346 gives 0.001235, where number would give 0.00.
std::string cell(double v) {
  std::ostringstream t;
  t << std::setprecision(4) << v;
  return t.str();
}

// A joint model: the mean and the spread (standard deviation) along each dimension.
void formatJoint(std::ostream& out, const toolkit::LearnResult& learned) {
  const toolkit::Concept& c = learned.concept;
  Rows rows = {{"  dimension", "mean", "spread"}};
  const std::size_t d = c.dimensions.size();
  // The covariance is a flat d by d matrix, so dimension k's variance sits on the diagonal at k *
  // d + k (index 4 for k = 1, d = 3). Its square root is in the same unit as the mean.
  for (std::size_t k = 0; k < d; ++k)
    rows.push_back({"  " + c.dimensions[k], cell(c.mean[k]), cell(std::sqrt(c.covariance[k * d + k]))});
  printTable(out, rows);
  // A concept defined without example regions has no pixels to take these shares of.
  if (learned.regions == 0) return;
  out << "  " << std::lround(learned.examplesInside * 100) << "% of the example pixels score at least 0.5";
  if (learned.counterRegions > 0)
    out << ", " << std::lround(learned.counterOutside * 100) << "% of the counter-example pixels below 0.5";
  out << '\n';
}

// The score stored under the object's own type, or "-" when its class map has no entry for that
// type.
std::string classScore(const core::LocalizedObject& object) {
  const auto it = object.classes.find(object.type());
  return it == object.classes.end() ? "-" : number(it->second);
}

void printObjects(std::ostream& out, const toolkit::SceneReport& report) {
  Rows rows;
  std::vector<std::string> header = {"object", "box", "class", "score"};
  header.insert(header.end(), report.attributes.begin(), report.attributes.end());
  rows.push_back(header);
  for (const toolkit::ObjectReport& o : report.objects) {
    std::vector<std::string> row = {o.object.id, boxText(o.object), o.object.type(), classScore(o.object)};
    // Values are placed by position, not by name, so each object's attributes must be in the order
    // of report.attributes to fall under the right heading.
    for (const auto& attribute : o.attributes) row.push_back(number(attribute.value));
    rows.push_back(row);
  }
  printTable(out, rows);
}

// The shape, size and material words of each object, in a table of their own.
void printWords(std::ostream& out, const toolkit::SceneReport& report) {
  // Without words the table would hold ids alone, and without objects a header alone.
  if (report.words.empty() || report.objects.empty()) return;
  out << "\nshape, size and material (0 to 1):\n";
  Rows rows;
  std::vector<std::string> header = {"object"};
  header.insert(header.end(), report.words.begin(), report.words.end());
  rows.push_back(header);
  for (const toolkit::ObjectReport& o : report.objects) {
    std::vector<std::string> row = {o.object.id};
    for (const auto& word : o.words) row.push_back(number(word.value));
    rows.push_back(row);
  }
  printTable(out, rows);
}

// Turns each object's list of relations into a grid: one row per (object, landmark) pair, one
// column per relation name.
void printRelations(std::ostream& out, const toolkit::SceneReport& report) {
  std::vector<std::string> relations;  // names in first-seen order
  // The map sorts its pairs as text, so rows follow the ids' text order, in which "10" comes
  // before "2", not the order of the report.
  std::map<std::pair<std::string, std::string>, std::map<std::string, float>> scores;
  for (const toolkit::ObjectReport& o : report.objects)
    for (const auto& r : o.relations) {
      if (std::find(relations.begin(), relations.end(), r.relation) == relations.end()) relations.push_back(r.relation);
      // If a pair has the same relation twice, the later value replaces the earlier one.
      scores[{o.object.id, r.landmark_id}][r.relation] = r.value;
    }
  if (relations.empty()) return;
  out << "\nrelation scores (object relative to landmark, 0 to 1; above 0.5 means it holds):\n";
  Rows rows;
  std::vector<std::string> header = {"object", "landmark"};
  header.insert(header.end(), relations.begin(), relations.end());
  rows.push_back(header);
  for (const auto& [pair, values] : scores) {
    std::vector<std::string> row = {pair.first, pair.second};
    // Not every pair need have every relation; a gap shows as "-", which keeps it apart from a
    // score of 0.00.
    for (const auto& name : relations) row.push_back(values.count(name) ? number(values.at(name)) : "-");
    rows.push_back(row);
  }
  printTable(out, rows);
}

}  // namespace

std::string plural(std::size_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string formatReport(const toolkit::SceneReport& report) {
  std::ostringstream out;
  out << toolkit::printable(report.image) << "  " << report.size.width << "x" << report.size.height << "  "
      << plural(report.objects.size(), "object", "objects") << '\n';
  // An image without objects gets its summary line only, not an empty table.
  if (report.objects.empty()) return out.str();
  printObjects(out, report);
  printWords(out, report);
  printRelations(out, report);
  return out.str();
}

std::string statsLine(const toolkit::FieldStats& stats) {
  std::ostringstream text;
  text << "min " << stats.min << "  max " << stats.max << "  mean " << stats.mean;
  if (stats.nonFinite > 0) text << "  (" << stats.nonFinite << " values not finite)";
  return text.str();
}

std::string formatQuery(const toolkit::QueryResult& result, const std::optional<std::string>& heatmap) {
  std::ostringstream out;
  out << "query: " << toolkit::toString(result.parsed) << '\n' << "field: " << statsLine(result.stats) << '\n';
  // In a flat field no pixel stands out, so no position is given.
  if (result.flat) out << "peak: none (the field is flat)\n";
  else
    out << "peak: pixel " << result.stats.peak.x << "," << result.stats.peak.y << " (value " << result.stats.max
        << ") on " << (result.peakObject.empty() ? "no detected object" : result.peakObject) << '\n';
  if (heatmap) out << "wrote " << toolkit::printable(*heatmap) << '\n';
  return out.str();
}

std::string formatAnswers(const toolkit::QueryResult& result, const std::vector<toolkit::Answer>& answers,
                          const std::vector<core::DetectedObject>& objects, const std::optional<std::string>& heatmap) {
  std::ostringstream out;
  out << "query: " << toolkit::toString(result.parsed) << '\n';
  if (answers.empty()) out << "answers: none (" << plural(objects.size(), "object", "objects") << ", none matches)\n";
  else out << "answers:\n";
  for (std::size_t k = 0; k < answers.size(); ++k) {
    // Answers hold indices, for the object and for the landmark, so `objects` must be the same
    // list, in the same order, that the answers were made from.
    const core::LocalizedObject& o = objects[answers[k].object].object;
    // Ranks count from 1. The precision stays set on the stream, so the peak value further down
    // also gets three significant digits.
    out << "  " << k + 1 << ". " << o.id << " box " << o.x << "," << o.y << "," << o.w << "," << o.h << " score "
        << std::setprecision(3) << answers[k].score;
    if (answers[k].landmark) out << " landmark " << objects[*answers[k].landmark].object.id;
    out << '\n';
  }
  if (!answers.empty())
    out << "peak: pixel " << result.stats.peak.x << "," << result.stats.peak.y << " (value " << result.stats.max
        << ") on " << result.peakObject << '\n';
  if (heatmap) out << "wrote " << toolkit::printable(*heatmap) << '\n';
  return out.str();
}

std::string formatLearned(const toolkit::LearnResult& learned) {
  const toolkit::Concept& c = learned.concept;
  std::ostringstream out;
  // A joint model without regions was not learned from examples, so it gets its own wording and no
  // counts of regions or images.
  if (c.model == toolkit::Concept::Model::Joint && learned.regions == 0) {
    out << "defined " << c.name << " (" << toolkit::typeName(c.type) << ", joint model) as a basic colour\n";
    formatJoint(out, learned);
    return out.str();
  }
  out << "learned " << c.name << " (" << toolkit::typeName(c.type);
  if (c.model == toolkit::Concept::Model::Joint) out << ", joint model";
  out << ") from " << plural(learned.regions, "region", "regions");
  if (learned.counterRegions > 0)
    out << " and " << plural(learned.counterRegions, "counter-example", "counter-examples");
  out << " in " << plural(learned.images, "image", "images") << '\n';
  if (c.model == toolkit::Concept::Model::Joint) {
    formatJoint(out, learned);
    return out.str();
  }
  Rows rows = {{"  dimension", "mu", "sigma", "theta"}};
  // The dimensions come from mus; sigmas and thetas must have the same keys, as at() throws for a
  // missing one.
  for (const auto& [dim, mu] : c.mus)
    rows.push_back({"  " + dim, cell(mu), cell(c.sigmas.at(dim)), cell(c.thetas.at(dim))});
  printTable(out, rows);
  return out.str();
}

void ProgressBar::step(std::size_t done, const std::string& name) {
  if (!shown) return;
  // Multiplying first keeps the integer division useful: 7 of 20 gives 30 * 7 / 20 = 10 filled
  // places. The max avoids dividing by zero for an empty batch. `done` must not exceed `total`, or
  // the unsigned width - filled below wraps around.
  const std::size_t width = 30, filled = width * done / std::max<std::size_t>(total, 1);
  const std::string shownName = toolkit::printable(name);
  // Keeps the end of a long name, where paths differ most: one of 45 characters is shown from
  // character 15 on.
  std::string file = shownName.substr(shownName.size() > 30 ? shownName.size() - 30 : 0);
  file.resize(30, ' ');  // wipes a longer name left by the previous step
  err << "\r[" << std::string(filled, '#') << std::string(width - filled, '.') << "] " << done << "/" << total << ' '
      << file << std::flush;
  drawn = true;
  // The last step ends the line and leaves the full bar standing; with drawn reset, a later clear
  // does nothing.
  if (done == total) {
    err << '\n';
    drawn = false;
  }
}

void ProgressBar::clear() {
  if (!drawn) return;
  // Apart from the counts the bar takes 64 columns (33 for the bar, a space, 30 for the name), so
  // 80 spaces cover it with counts of up to 16 characters.
  err << '\r' << std::string(80, ' ') << '\r' << std::flush;
  drawn = false;
}

std::string formatVocabulary(const std::vector<VocabularyRow>& words) {
  Rows rows = {{"word", "kind", "scored", "synonyms"}};
  for (const VocabularyRow& w : words) rows.push_back({w.word, w.kind, w.scored, w.synonyms});
  std::ostringstream out;
  printTable(out, rows);
  return out.str();
}

}  // namespace velmori::tool
