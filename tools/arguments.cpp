/*
 * Declares the command line: the subcommands, their options and the checks on the values. Options
 * are bound by reference to fields of one Commands object, so parsing fills that object directly
 * and nothing is returned. A value is checked alone while it is read; rules that span several
 * options wait for the subcommand's callback, which runs once its options are in. Both kinds of
 * failure leave as CLI::ValidationError, so a bad box and a missing query are reported the same
 * way. Helpers shared by the subcommands keep an option's name, range and help text alike wherever
 * it appears.
 */
#include "arguments.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <velmori/colour.hpp>
#include <velmori/toolkit/detector.hpp>
#include <velmori/toolkit/error.hpp>

#include "values.hpp"

namespace velmori::tool {

namespace tk = velmori::toolkit;

namespace {

// The ceiling is what a size_t can hold, so a count accepted on the command line also fits where
// it is stored on a platform with a 32-bit size_t.
constexpr std::uint64_t kMostCount = std::numeric_limits<std::size_t>::max();

// Runs `parse` on a value as it is read; what the toolkit refuses becomes a usage error.
void asUsage(const std::function<void()>& parse) {
  // Only InputError is translated; other exceptions pass through unchanged and do not look like a
  // mistake in the arguments.
  try {
    parse();
  } catch (const tk::InputError& e) {
    throw CLI::ValidationError(e.what());
  }
}

// A check of options together, once all are read.
void require(bool holds, const std::string& message) {
  if (!holds) throw CLI::ValidationError(message);
}

// Images and folders given as arguments.
CLI::Option* addInputs(CLI::App* command, std::vector<std::string>& inputs, const std::string& what) {
  return command->add_option("images", inputs, what)->required()->check(nonEmpty());
}

// The options keep references into files, which therefore has to outlive the parse, not just this
// call.
void addSceneFiles(CLI::App* command, SceneFiles& files) {
  command->add_option("--concepts", files.concepts, "Concepts file (JSON) to register")->check(nonEmpty());
  command
      ->add_option("--boxes", files.boxes,
                   "Boxes of an external detector (JSON array of {box, classes}); they replace detection")
      ->check(nonEmpty());
  command->add_flag("--boxes-and-detect", files.objects.detectWithBoxes, "With --boxes: detect objects as well");
  command->add_flag("--no-defaults", files.noDefaults,
                    "Leave out the default vocabulary (colour names, relations, objectness)");
  core::DetectionOptions& d = files.objects.detection;
  // Giving the option at all turns conceptThresholds off, even when the number equals the default,
  // so an explicit threshold is not overridden by those of the object concepts. No default is
  // captured for the help, because the effective one depends on the concepts.
  command
      ->add_option("--threshold", d.threshold,
                   "Detection: object map threshold (default: 0.5, or the lowest threshold of the object concepts)")
      ->check(anyFloat())
      ->each([&files](const std::string&) { files.objects.conceptThresholds = false; });
  command->add_option("--smoothing", d.smoothing, "Detection: smoothing sigma as a fraction of the longer side")
      ->capture_default_str()
      ->check(realNumber(0.0, 0.1));
  command->add_option("--min-size", d.minArea, "Detection: smallest object, as a fraction of the image's pixels")
      ->capture_default_str()
      ->check(realNumber(0.0, 1.0));
  command->add_option("--max-size", d.maxArea, "Detection: largest object box, as a fraction of the image")
      ->capture_default_str()
      ->check(realNumber(0.0, 1.0, true));
  command->add_flag("--allow-large", d.allowImageSized, "Detection: keep objects larger than --max-size");
  // The leading ! makes this a negative flag: giving --no-split stores false in split, and leaving
  // it out keeps the value split already had.
  command->add_flag("!--no-split", d.split, "Detection: keep touching objects together");
}

// The object detector and how boxes get masks: describe and query find objects with them.
void addDetector(CLI::App* command, SceneFiles& files) {
  // A local copy that the validator below captures by value, since it runs during parsing, long
  // after this function has returned.
  const std::string model = tk::kDefaultDetector;
  command
      ->add_option("--detector", files.detector,
                   "Object detector naming the objects it finds (dog, bicycle, cup...), nouns of queries: a Hugging "
                   "Face model ORG/NAME, a folder holding one, or 'default' (" +
                       model + ", downloaded once into the Hugging Face cache). Default: none")
      ->check(nonEmpty())
      ->transform(CLI::Validator(
          [model](std::string& name) {
            // A validator may rewrite its argument, and an empty return string means success. The
            // name is replaced here, so later code sees a model name and needs no case for
            // 'default'.
            if (name == "default") name = model;
            return std::string();
          },
          ""));
  // One number sets two fields: working() derives the longest edge that goes with the shorter
  // side. Only these two are copied, because assigning the whole struct would reset a
  // --detector-threshold read earlier.
  command
      ->add_option_function<int>(
          "--detector-size",
          [&files](const int& size) {
            const tk::DetectorOptions sized = tk::DetectorOptions::working(size);
            files.detectorOptions.shortestEdge = sized.shortestEdge;
            files.detectorOptions.longestEdge = sized.longestEdge;
          },
          "Detector: the image's shorter side while detecting, in pixels (default: " + std::to_string(kDetectorSize) +
              "; the model was trained at 800)")
      ->check(wholeNumber(32, 2048));
  command
      ->add_option("--detector-threshold", files.detectorOptions.threshold,
                   "Detector: keep objects whose class is more probable than this")
      ->capture_default_str()
      ->check(realNumber(0.0, 0.99));
  command
      ->add_option("--masks", files.masks.method,
                   "How the detector's boxes and --boxes get the masks their objects are scored over: grabcut "
                   "(default), border (the colours that differ from those around the box) or box (the whole box)")
      ->transform(choice<tk::MaskMethod>("mask method", {{"grabcut", tk::MaskMethod::GrabCut},
                                                         {"border", tk::MaskMethod::Border},
                                                         {"box", tk::MaskMethod::Box}}));
}

// Looks at whether the option was given, not at its value, since the fields hold defaults that
// look the same as a given value. --masks is not in the list because it applies to --boxes too and
// so makes sense without a detector.
void checkDetector(CLI::App* command, const SceneFiles& files) {
  for (const char* option : {"--detector-size", "--detector-threshold"})
    require(!files.detector.empty() || command->count(option) == 0, std::string(option) + " needs --detector");
}

// Each option's own range check cannot see the other value, so the pair is compared here, after
// parsing. Equal values pass; --min-size 0.3 with --max-size 0.2 is refused. Either one may also
// clash with the other's default.
void checkDetection(const SceneFiles& files) {
  const core::DetectionOptions& d = files.objects.detection;
  require(d.minArea <= d.maxArea, "--min-size must not exceed --max-size");
}

void addImageLimits(CLI::App* command, Limits& limits) {
  command->add_option("--max-pixels", limits.image.maxPixels, "Largest image, in pixels (checked before decoding)")
      ->check(wholeNumber(1, tk::ImageLimits::kLargestMaxPixels))
      ->capture_default_str();
  // The suffix is turned into a number of bytes before it is stored. With false, K, M and G are
  // powers of 1024, so 4G becomes 4 * 1024^3 = 4294967296.
  command
      ->add_option("--memory-budget", limits.memoryBudget,
                   "Memory for the images in work at once, such as 4G (checked from each header before decoding; "
                   "default: three quarters of this machine's)")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::PositiveNumber);
}

void addMaxConcepts(CLI::App* command, Limits& limits) {
  command->add_option("--max-concepts", limits.concepts.maxConcepts, "Most concepts in the concepts file")
      ->check(wholeNumber(1, kMostCount))
      ->capture_default_str();
  command
      ->add_option("--max-concept-inputs", limits.concepts.maxConceptInputs,
                   "Most other concepts one concept is made of, directly or through others (each keeps a map of the "
                   "image's size while it is evaluated)")
      ->check(wholeNumber(1, kMostCount))
      ->capture_default_str();
}

// The limits nest: this adds those for images and concepts as well, so a command calling it must
// not call addImageLimits or addMaxConcepts again, as CLI11 refuses an option name added twice.
void addSceneLimits(CLI::App* command, Limits& limits) {
  addImageLimits(command, limits);
  addMaxConcepts(command, limits);
  command->add_option("--max-boxes", limits.boxes.maxBoxes, "Most records in the boxes file")
      ->check(wholeNumber(1, kMostCount))
      ->capture_default_str();
}

void addMaxObjects(CLI::App* command, Limits& limits) {
  command->add_option("--max-objects", limits.scene.maxObjects, "Most objects per image")
      ->check(wholeNumber(1, kMostCount))
      ->capture_default_str();
}

void addBatch(CLI::App* command, BatchOptions& batch) {
  command->add_option("-j,--jobs", batch.jobs, "Images processed at once (default: one per core)")
      ->check(wholeNumber(1, 1024));
  // Bound to no variable, because going on is what happens anyway. The flag exists so that it can
  // be written out, and so that giving it together with --fail-fast is an error.
  auto* keepGoing = command->add_flag("--keep-going", "Go on after an image fails (the default)");
  command->add_flag("--fail-fast", batch.failFast, "Stop at the first image that fails")->excludes(keepGoing);
  command->add_flag("-r,--recursive", batch.recursive, "Take the images in subfolders of folders too");
  command->add_flag("--progress", batch.progress, "Show the progress bar even when standard error is no terminal");
}

// --json and --jsonl, which exclude each other.
void addRecordFormats(CLI::App* command, bool& json, bool& jsonl, const std::string& record) {
  auto* document = command->add_flag("--json", json, "Print one JSON document at the end: " + record);
  // CLI11 records an exclusion on both options, so one call covers either order on the command
  // line.
  command->add_flag("--jsonl", jsonl, "Print JSON lines, one record as each image finishes")->excludes(document);
}

// What the commands over batches of images (describe, query) end with: the batch, the limits of
// a scene and of its objects, and, once all options are read, the checks of the scene's options,
// then the command's own `check`.
void addBatchEnd(CLI::App* command, SceneFiles& files, BatchOptions& batch, Limits& limits,
                 const std::function<void()>& check) {
  addBatch(command, batch);
  addSceneLimits(command, limits);
  addMaxObjects(command, limits);
  // A CLI11 command holds one such callback, and setting another would replace this one and drop
  // the scene's checks; that is why a command hands its own check in. It is captured by copy, as
  // callers pass a temporary. The option counts are looked up by name, so a command ending here
  // must also have called addDetector. The first check that fails is the one reported.
  command->callback([&files, command, check] {
    checkDetection(files);
    checkDetector(command, files);
    check();
  });
}

void addDescribe(CLI::App& app, Commands& c) {
  DescribeOptions& o = c.describe;
  auto* d = app.add_subcommand(
      "describe", "Detect the objects of images and print their attribute, shape, size, material and relation scores");
  addInputs(d, o.inputs, "Images or folders of images");
  addSceneFiles(d, o.files);
  addDetector(d, o.files);
  addRecordFormats(d, o.json, o.jsonl, "{\"images\": [record per image]}");
  d->add_option("--out", o.outDir, "Folder for the object overlay and one heat map per attribute of each image")
      ->check(nonEmpty());
  // There is nothing further to check for this command, but the scene's checks still run through
  // the callback.
  addBatchEnd(d, o.files, o.batch, c.limits, [] {});
}

void addField(CLI::App& app, Commands& c) {
  FieldOptions& o = c.field;
  auto* f = app.add_subcommand("field", "Write the field of a dimension or concept as a heat map");
  f->add_option("image", o.image, "Image")->required()->check(nonEmpty());
  f->add_option("name", o.name, "Field name, e.g. lightness, red, x_diff (needs --attend)")
      ->required()
      ->check(nonEmpty());
  f->add_option("--out", o.out, "Heat map PNG to write")->required()->check(nonEmpty())->check(pngOutput(false));
  // The box is parsed while the option is read, so malformed text is a usage error before any
  // image is opened. Only a given option assigns o.attend.
  f->add_option_function<std::string>(
      "--attend", [&o](const std::string& text) { asUsage([&] { o.attend = tk::parseBox(text, "--attend"); }); },
      "Focus box x,y,w,h for relative fields");
  addSceneFiles(f, o.files);
  addSceneLimits(f, c.limits);
  // This command has no detector options and takes one image, so it sets its own callback instead
  // of using addBatchEnd; checkDetector would look up options that do not exist here.
  f->callback([&o] { checkDetection(o.files); });
}

void addQuery(CLI::App& app, Commands& c) {
  QueryOptions& o = c.query;
  auto* q = app.add_subcommand("query", "Evaluate queries such as \"red cup left of blue bowl\" on images");
  addInputs(q, o.inputs, "Images or folders of images; without --query or --queries, the last is the query");
  q->add_option("-q,--query", o.queries, "Query text (repeatable; see the README for the syntax)");
  q->add_option("--queries", o.queriesFile, "File of queries, one per line ('#' starts a comment line)")
      ->check(nonEmpty());
  q->add_option("--out", o.out, "Heat map PNG to write (one image and one query), or a folder for them")
      ->check(nonEmpty())
      ->check(pngOutput(true));
  addRecordFormats(q, o.json, o.jsonl, "{\"results\": [record per image and query]}");
  q->add_flag("--explain", o.explain, "Explain how each query was read");
  // Zero is allowed here, unlike in the limits, because it stands for all answers.
  q->add_option("--top", o.top, "Answers shown per query (0: all)")
      ->check(wholeNumber(0, kMostCount))
      ->capture_default_str();
  q->add_option("--max-queries", o.maxQueries, "Most queries per run (--query and --queries together)")
      ->check(wholeNumber(1, kMostCount))
      ->capture_default_str();
  addSceneFiles(q, o.files);
  addDetector(q, o.files);
  addBatchEnd(q, o.files, o.batch, c.limits, [&o] {
    // Without a query option the last positional is the query, so two are needed: an image and the
    // text. `query cup.png "red cup"` passes, while `query cup.png` alone is refused. Only the
    // count is tested; the positionals are not split here.
    require(!o.queries.empty() || !o.queriesFile.empty() || o.inputs.size() >= 2,
            "no query: give --query TEXT, --queries FILE, or the query after the image");
  });
}

// Example regions, parsed as they are read.
CLI::Option* addRegions(CLI::App* command, const std::string& flag, std::vector<tk::Example>& regions,
                        const std::string& what, const std::string& description) {
  // Returns the option so that addLearn can exclude it. The label is copied into the callback, but
  // regions is held by reference and must outlive the parse. Texts are appended in the order
  // given, and the first that does not parse stops the run with a usage error.
  return command->add_option_function<std::vector<std::string>>(
      flag,
      [&regions, what](const std::vector<std::string>& texts) {
        for (const std::string& text : texts) asUsage([&] { regions.push_back(tk::parseExample(text, what)); });
      },
      description);
}

void addLearn(CLI::App& app, Commands& c) {
  LearnOptions& o = c.learn;
  tk::LearnRequest& r = o.request;
  auto* l = app.add_subcommand("learn", "Learn a concept from example regions and store it in a concepts file");
  l->add_option("--concept", r.concept, "Concept name")->required();
  // Required with --colour as well, although no examples are given then.
  l->add_option("--type", r.type, "What kind of concept it is")
      ->required()
      ->transform(choice<representation::Type>("concept type", {{"attribute", representation::Attribute},
                                                                {"relation", representation::Relation},
                                                                {"object", representation::Object}}));
  auto* example = addRegions(l, "--example", r.examples, "example", "Example region IMAGE:x,y,w,h (repeatable)");
  auto* counter = addRegions(l, "--counter", r.counterExamples, "counter-example",
                             "Counter-example region IMAGE:x,y,w,h, something the concept is not (repeatable; "
                             "joint model only): it sets the model's boundary");
  // A function rather than a bound variable, so that r.model is assigned only when the option is
  // given. Otherwise it stays as it was, leaving room for a default that depends on the type and
  // on the counter-examples.
  auto* model = l->add_option_function<tk::LearnModel>(
                     "--model", [&r](const tk::LearnModel& chosen) { r.model = chosen; },
                     "joint: full covariance of the dimensions, 1 at the examples' mean (the default for "
                     "attributes and with --counter); gaussian: the library's Gaussian learned against "
                     "the whole images (the default for objects and relations)")
                    ->transform(choice<tk::LearnModel>("model", {{"joint", tk::LearnModel::Joint},
                                                                 {"gaussian", tk::LearnModel::Gaussian}}));
  l->add_option("--concepts", o.concepts, "Concepts file to add the concept to (created if missing)")
      ->required()
      ->check(nonEmpty());
  // A comma splits one argument into several names, so lightness,greenred samples two dimensions.
  auto* dims = l->add_option("--dimensions", r.dimensions, "Dimensions to sample")
                   ->delimiter(',')
                   ->capture_default_str()
                   ->check(nonEmpty());
  l->add_option("--threshold", r.threshold, "Object concepts: field values at or below it are background")
      ->check(anyFloat())
      ->capture_default_str();
  // A named colour is defined without examples, so the options that steer learning are refused
  // beside it instead of being silently ignored. The pointers kept above serve these exclusions,
  // so those four options have to be added before this one.
  l->add_option("--colour,--color", r.colour,
                "Store a basic colour name as a joint model defined from colour science, instead of learning "
                "from examples")
      ->check(oneOf("colour name", representation::basicColourNames()))
      ->excludes(example)
      ->excludes(counter)
      ->excludes(model)
      ->excludes(dims);
  addImageLimits(l, c.limits);
  addMaxConcepts(l, c.limits);
  l->callback([&r] {
    // Counter-examples alone do not count as something to learn from. This runs before the
    // toolkit's own check so that the message can name the options to give.
    require(!r.examples.empty() || !r.colour.empty(),
            "nothing to learn from: give example regions (--example IMAGE:x,y,w,h) or a basic colour (--colour NAME)");
    asUsage([&] { tk::checkLearnRequest(r); });
  });
}

// No image is read by this command, so of the shared limits it takes just those on concepts, and
// it needs no callback.
void addVocabulary(CLI::App& app, Commands& c) {
  VocabularyOptions& o = c.vocabulary;
  auto* v = app.add_subcommand("vocabulary", "List the words queries and reports know: colours, relations, shapes, "
                                             "sizes, materials, and a concepts file's concepts");
  v->add_option("--concepts", o.concepts,
                "Concepts file whose concepts are listed too (they replace words of their name)")
      ->check(nonEmpty());
  v->add_flag("--no-defaults", o.noDefaults, "Leave out the default vocabulary's colour names and objectness");
  addMaxConcepts(v, c.limits);
}

}  // namespace

// The options and callbacks added here refer into commands, so it must stay alive, and at the same
// address, until parsing is over. The subcommands share commands.limits, which causes no clash
// because exactly one of them is accepted per run.
void addCommands(CLI::App& app, Commands& commands) {
  app.add_flag("-v,--verbose", commands.verbose, "Show the library's progress lines on standard error");
  app.require_subcommand(1);
  // Has to come before the subcommands are added: CLI11 copies this setting from the parent when a
  // subcommand is created, and without it `describe -v` would be refused.
  app.fallthrough();  // the tool's own options may follow the subcommand too
  addDescribe(app, commands);
  addField(app, commands);
  addQuery(app, commands);
  addLearn(app, commands);
  addVocabulary(app, commands);
}

}  // namespace velmori::tool
