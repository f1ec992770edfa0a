/*
 * Runs one command of the tool, from its words to an exit status. RunFirTool picks the command,
 * Arguments sorts the words after it into options and plain words, and a handler reads its input,
 * has the work done by the engine and helper functions, and prints to the stream it is given.
 * Handlers report trouble by throwing: UsageError ends in status 2 with the usage text,
 * base::Error in status 1 with just the message. For eval, scores go from files into Curve sets,
 * then into printed rates and, with --det, into a plot.
 */
#include "tools/fir_tool.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include "base/error.h"
#include "base/executable_folder.h"
#include "base/usable_cores.h"
#include "engine/fir_text.h"
#include "engine/minutiae_record.h"
#include "engine/score_statistics.h"
#include "engine/security_level.h"
#include "tools/backup.h"
#include "tools/det_plot.h"
#include "tools/minutiae_text.h"
#include "tools/pair_scores.h"

namespace tools {
namespace {

constexpr const char* kUsage =
    "usage: fir-tool COMMAND ...\n"
    "  encode [--width W --height H --resolution PPCM] [--iso2005] [FILE|-]\n"
    "      a binary minutiae record, or a minutiae listing, to FIR text\n"
    "  decode [FILE|-]        FIR text to a minutiae listing\n"
    "  match A B              score of two FIR files and the decision at each level\n"
    "  scores [--data DIR] [--threads N] PAIRS.csv\n"
    "      type,a,b pairs (paths relative to DIR, default the list's folder) to type,a,b,score\n"
    "  eval [--det PLOT.png] [NAME=]SCORES.csv...\n"
    "      genuine and impostor scores to EER, FNMR at FMR 1e-2 ... 1e-5 and the measured\n"
    "      FMR and FNMR at each level's threshold; NAME=FILE starts a curve of its own\n"
    "      (the files after it join it), one DET plot holds every curve\n"
    "  backup [--data DATA_FOLDER] DEST_FOLDER\n"
    "      a consistent copy of the server's files while it runs (default data folder:\n"
    "      the one fir-tool lies in, beside the server); see docs/operations.md\n"
    "  --version | --help\n";

// Thrown for a mistake in the command line. It is kept apart from base::Error so that RunFirTool
// can give the two different exit statuses.
struct UsageError {
  std::string message;
};

// Options "--name value" and the words that remain, in order.
class Arguments {
 public:
  // A word of more than two characters that starts with "--" must be a listed option. Other words,
  // "-" and "--" among them, are kept as plain words. A repeated option keeps its last value.
  Arguments(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end,
            std::initializer_list<std::string_view> value_options,
            std::initializer_list<std::string_view> flag_options) {
    for (auto it = begin; it != end; ++it) {
      const std::string& word = *it;
      if (word.size() > 2 && word.rfind("--", 0) == 0) {
        if (std::find(flag_options.begin(), flag_options.end(), word) != flag_options.end()) {
          options_[word] = "";
          continue;
        }
        if (std::find(value_options.begin(), value_options.end(), word) == value_options.end()) {
          throw UsageError{"unknown option " + word};
        }
        // The value is the next word whatever it looks like, even if it starts with "--". Moving
        // the iterator here keeps the loop from reading that word a second time.
        if (++it == end) throw UsageError{word + " needs a value"};
        options_[word] = *it;
        continue;
      }
      words_.push_back(word);
    }
  }

  const std::vector<std::string>& words() const { return words_; }
  bool Has(const std::string& name) const { return options_.count(name) != 0; }
  std::optional<std::string> Value(const std::string& name) const {
    auto it = options_.find(name);
    return it == options_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // The range is checked for a value given on the command line, not for the fallback, which may
  // lie above `max`.
  long Number(const std::string& name, long fallback, long max) const {
    const std::optional<std::string> text = Value(name);
    if (!text) return fallback;
    long value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // from_chars stops at the first character it cannot use, so `end` must be the end of the text:
    // "12x" is refused, as are an empty value and one too large for a long.
    if (error != std::errc() || end != text->data() + text->size() || value < 0 || value > max) {
      throw UsageError{name + " takes a number from 0 to " + std::to_string(max)};
    }
    return value;
  }

 private:
  std::map<std::string, std::string> options_;
  std::vector<std::string> words_;
};

std::string OneInput(const Arguments& args) {
  if (args.words().size() > 1) throw UsageError{"one input file at most"};
  return args.words().empty() ? "-" : args.words()[0];
}

int Encode(const Arguments& args, std::ostream& out) {
  const std::string content = ReadInputFile(OneInput(args));
  std::string record;
  // The length is given because the mark ends in a zero byte, at which the literal would otherwise
  // be cut. Content that does not start with the mark is taken as a listing.
  if (content.rfind(std::string_view("FMR\0", 4), 0) == 0) {
    // Parsed even when the bytes are then passed on as they are, so that a broken record is
    // refused and not encoded.
    const std::optional<engine::MinutiaeRecord> parsed = engine::ParseMinutiaeRecord(content);
    if (!parsed) throw base::Error("not a valid minutiae record");
    record = args.Has("--iso2005") ? engine::EncodeIso2005Record(*parsed) : content;
  } else {
    std::optional<ImageGeometry> image;
    if (args.Has("--width") || args.Has("--height") || args.Has("--resolution")) {
      // The three options describe one image, so giving some of them is a usage error. With none
      // of them, `image` stays empty and the listing has to state its image itself.
      if (!args.Has("--width") || !args.Has("--height") || !args.Has("--resolution")) {
        throw UsageError{"--width, --height and --resolution go together"};
      }
      ImageGeometry geometry;
      // The upper bounds fit in 16 bits, so the casts lose nothing. The fallback 0 is not used, as
      // all three options are known to be present.
      geometry.width = static_cast<std::uint16_t>(args.Number("--width", 0, 0x3FFF));
      geometry.height = static_cast<std::uint16_t>(args.Number("--height", 0, 0x3FFF));
      geometry.x_resolution = static_cast<std::uint16_t>(args.Number("--resolution", 0, 0xFFFF));
      geometry.y_resolution = geometry.x_resolution;
      image = geometry;
    }
    std::istringstream listing(content);
    // A listing becomes an ISO 2005 record with or without --iso2005; the flag matters for binary
    // input.
    record = engine::EncodeIso2005Record(ParseMinutiaeListing(listing, image));
  }
  out << engine::EncodeFirText(record) << "\n";
  return 0;
}

int Decode(const Arguments& args, std::ostream& out) {
  const std::string text = ReadFirFile(OneInput(args));
  // Decoded in two steps with a message each, so that text that is not base64 is told apart from
  // bytes that are no record.
  const std::optional<std::string> bytes = engine::DecodeFirBytes(text);
  if (!bytes) throw base::Error("not base64 text of at most 64 KiB");
  const std::optional<engine::MinutiaeRecord> record = engine::ParseMinutiaeRecord(*bytes);
  if (!record) throw base::Error("not a valid minutiae record");
  PrintMinutiaeListing(*record, bytes->size(), out);
  return 0;
}

// `format` must take exactly one double. snprintf cuts a result longer than 63 characters to fit
// the buffer.
std::string Number(double value, const char* format = "%.4f") {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

int Match(const Arguments& args, std::ostream& out) {
  if (args.words().size() != 2) throw UsageError{"match takes two FIR files"};
  // The first file is read and prepared before the second is opened, so when both are bad the
  // message is about the first.
  const PreparedRecord a = PrepareFirText(ReadFirFile(args.words()[0]));
  const PreparedRecord b = PrepareFirText(ReadFirFile(args.words()[1]));
  const float score = RecordScore(a, b);
  out << "score " << Number(score) << "\n";
  for (int level = 1; level <= 9; ++level) {
    const float threshold = engine::ThresholdForLevel(level);
    // The comparison uses the unrounded values, so the printed ones can look equal without a
    // match: a score of 5.99996 prints as 6.0000 but is below a threshold of 6.
    out << "level " << level << " threshold " << Number(threshold) << ' '
        << (score >= threshold ? "match" : "no-match") << "\n";
  }
  return 0;
}

int Scores(const Arguments& args, std::ostream& out) {
  if (args.words().size() != 1) throw UsageError{"scores takes one pairs list"};
  const std::string& list = args.words()[0];
  const std::size_t slash = list.find_last_of('/');
  // With no --data, "data/pairs.csv" gives the folder "data" and a bare "pairs.csv" gives ".".
  const std::string folder =
      args.Value("--data").value_or(slash == std::string::npos ? "." : list.substr(0, slash));
  const long hardware = base::UsableCores();
  // A value of 0 is accepted and becomes one thread. The limit of 256 holds for the option, not
  // for the core count used without it.
  const std::size_t threads = static_cast<std::size_t>(std::max(1L, args.Number("--threads", hardware, 256)));
  const std::vector<Pair> pairs = ReadPairs(list);
  // All pairs are scored before the header is written, so a failure here leaves `out` empty. The
  // loop below relies on scores[i] belonging to pairs[i].
  const std::vector<float> scores = ScorePairs(pairs, folder, threads);
  out << "type,a,b,score\n";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    out << pairs[i].type << ',' << pairs[i].a << ',' << pairs[i].b << ',' << Number(scores[i], "%.6g")
        << "\n";
  }
  return 0;
}

// Rows "type,a,b,score" of score files; genuine rows and impostor* rows are kept.
void ReadScores(const std::string& path, std::vector<float>& genuine, std::vector<float>& impostor) {
  // Rows are appended to what the vectors already hold, which is how several files can fill one
  // curve.
  std::ifstream in(path);
  if (!in) throw base::Error("cannot read " + path);
  std::size_t line_number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before blank and header lines are skipped, so that an error gives the line's true
    // place in the file.
    ++line_number;
    // The '\r' of a CRLF line would otherwise follow the number and fail the test that the score
    // reaches the end of the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.rfind("type,", 0) == 0) continue;
    const std::size_t type_end = line.find(',');
    // The score is what follows the last comma; the fields between type and score are not looked
    // at. Without any comma, npos + 1 wraps to 0, so the range stays inside the line and the
    // type_end test below refuses the row.
    const std::size_t score_start = line.find_last_of(',') + 1;
    float score = 0;
    const auto [end, error] = std::from_chars(line.data() + score_start, line.data() + line.size(), score);
    const std::string type = line.substr(0, type_end);
    const bool is_genuine = type == "genuine";
    // "genuine" must match in full, "impostor" just as a prefix, so "impostor_all" counts as an
    // impostor row.
    if (type_end == std::string::npos || error != std::errc() || end != line.data() + line.size() ||
        (!is_genuine && type.rfind("impostor", 0) != 0)) {
      throw base::Error(path + ":" + std::to_string(line_number) +
                        ": expected genuine|impostor...,a,b,score");
    }
    (is_genuine ? genuine : impostor).push_back(score);
  }
}

// A labelled set of scores: one curve of the plot.
struct Curve {
  std::string name;
  std::vector<float> genuine, impostor;
};

// The words of eval: score files, each "NAME=PATH" starting a curve of that name that
// the following plain paths join; plain paths before any name make the curve "all".
std::vector<Curve> ReadCurves(const std::vector<std::string>& words) {
  std::vector<Curve> curves;
  for (const std::string& word : words) {
    const std::size_t equals = word.find('=');
    std::string path = word;
    // A '=' ends a name if it is not the first character and stands before any slash:
    // "first=out/a.csv" names a curve, "out/a=b.csv" is a plain path. With no slash, find gives
    // npos, which is greater than any position.
    if (equals != std::string::npos && equals > 0 && word.find('/') > equals) {
      curves.push_back({word.substr(0, equals), {}, {}});
      path = word.substr(equals + 1);
    } else if (curves.empty()) {
      curves.push_back({"all", {}, {}});
    }
    // There is a last curve by now: a branch above has just added one, or an earlier word did.
    ReadScores(path, curves.back().genuine, curves.back().impostor);
  }
  return curves;
}

// Both sets must hold a score, because the rates divide by their sizes; Eval checks this before
// the call.
void PrintCurve(const Curve& curve, std::ostream& out) {
  const std::vector<float>& genuine = curve.genuine;
  const std::vector<float>& impostor = curve.impostor;
  out << "genuine " << genuine.size() << " impostor " << impostor.size() << "\n";
  out << "EER " << Number(engine::EqualErrorRatePercent(genuine, impostor), "%.2f") << "%\n";
  // Kept as text so that the targets print as written here; stod gives the number to compute with.
  for (const char* fmr : {"1e-2", "1e-3", "1e-4", "1e-5"}) {
    const engine::OperatingPoint point = engine::FnmrAtFmr(genuine, impostor, std::stod(fmr));
    out << "FNMR at FMR " << fmr << ": " << Number(point.fnmr_percent, "%.2f") << "% (threshold "
        << Number(point.threshold) << (point.at_zero_false_matches ? ", at zero false matches" : "") << ")\n";
  }
  // What each security level does to these scores: its target beside what is measured.
  for (int level = 1; level <= 9; ++level) {
    const float threshold = engine::ThresholdForLevel(level);
    // The same rule as in Match: a score equal to the threshold passes. With impostors 1, 2, 3 and
    // 6.5 and threshold 6, one of four passes and the FMR prints as 2.50e-01. It is a fraction,
    // while the FNMR after it is a percentage.
    const auto passed = std::count_if(impostor.begin(), impostor.end(), [threshold](float s) { return s >= threshold; });
    const auto rejected = std::count_if(genuine.begin(), genuine.end(), [threshold](float s) { return s < threshold; });
    out << "level " << level << " threshold " << Number(threshold) << " target FMR 1e-" << level + 1
        << ": measured FMR " << Number(static_cast<double>(passed) / static_cast<double>(impostor.size()), "%.2e")
        << " (" << passed << " of " << impostor.size() << "), FNMR "
        << Number(100.0 * static_cast<double>(rejected) / static_cast<double>(genuine.size()), "%.2f") << "%\n";
  }
}

int Eval(const Arguments& args, std::ostream& out) {
  if (args.words().empty()) throw UsageError{"eval takes one or more score files"};
  const std::vector<Curve> curves = ReadCurves(args.words());
  std::vector<std::vector<engine::DetPoint>> plotted;
  for (std::size_t c = 0; c < curves.size(); ++c) {
    const Curve& curve = curves[c];
    // Checked curve by curve, so the report of earlier curves is already written when a later one
    // is refused.
    if (curve.genuine.empty() || curve.impostor.empty()) {
      throw base::Error("eval needs genuine and impostor scores" +
                        (curves.size() > 1 ? " in curve " + curve.name : std::string()));
    }
    // Gives the curve the number it has in the plot's key, which counts `plotted` in this same
    // order.
    if (curves.size() > 1) out << "curve " << c + 1 << ": " << curve.name << "\n";
    PrintCurve(curve, out);
    plotted.push_back(engine::DetCurve(curve.genuine, curve.impostor));
  }
  if (const std::optional<std::string> plot = args.Value("--det")) WriteDetPlot(plotted, *plot);
  return 0;
}

int Backup(const Arguments& args, std::ostream& out) {
  if (args.words().size() != 1) throw UsageError{"backup takes one destination folder"};
  const std::string data = args.Value("--data").value_or(base::ExecutableFolder());
  BackupDataFolder(data, args.words()[0], out);
  return 0;
}

}  // namespace

int RunFirTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  const std::string& command = args[0];
  // This and --help are answered before any Arguments is built, so words after them are ignored.
  if (command == "--version") {
    // FP_VERSION must be a string literal, as it is joined to its neighbours at compile time.
    out << "fir-tool " FP_VERSION "\n";
    return 0;
  }
  if (command == "--help") {
    out << kUsage;
    return 0;
  }
  try {
    // Each command passes its own lists of options, so an option that belongs to another command
    // is refused as unknown.
    if (command == "encode")
      return Encode(
          Arguments(args.begin() + 1, args.end(), {"--width", "--height", "--resolution"}, {"--iso2005"}),
          out);
    if (command == "decode") return Decode(Arguments(args.begin() + 1, args.end(), {}, {}), out);
    if (command == "match") return Match(Arguments(args.begin() + 1, args.end(), {}, {}), out);
    if (command == "scores")
      return Scores(Arguments(args.begin() + 1, args.end(), {"--data", "--threads"}, {}), out);
    if (command == "eval") return Eval(Arguments(args.begin() + 1, args.end(), {"--det"}, {}), out);
    if (command == "backup") return Backup(Arguments(args.begin() + 1, args.end(), {"--data"}, {}), out);
    err << "fir-tool: unknown command " << command << "\n" << kUsage;
    return 2;
  } catch (const UsageError& error) {
    err << "fir-tool " << command << ": " << error.message << "\n" << kUsage;
    return 2;
  } catch (const base::Error& error) {
    err << "fir-tool " << command << ": " << error.what() << "\n";
    return 1;
  }
}

}  // namespace tools
