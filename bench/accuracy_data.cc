/*
 * Reads each set folder's pair lists into a DevSet, decoding a fingerprint record the first time a
 * pair names it, and then optionally alters the loaded records in place. Pairs hold indices into
 * the set's own records vector, so that vector must not be reordered or shortened after loading.
 * ParseRecordChange folds command-line options one at a time into a RecordChange, and
 * ApplyRecordChange carries out the result over all sets in a fixed order of steps, each needing
 * data that later steps overwrite.
 */
#include "bench/accuracy_data.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <span>
#include <stdexcept>

#include "base/posix_file.h"
#include "engine/fir_text.h"
#include "engine/matcher.h"
#include "engine/matcher_calibration.h"
#include "engine/matcher_stages.h"

namespace bench {
namespace {

// The finger number of a name like fvc2002db1b_101_1.fir.
int FingerOf(const std::string& file) {
  const std::size_t first = file.find('_');
  // atoi stops at the first non-digit, so "101_1.fir" gives 101; a name without an underscore
  // gives 0.
  return first == std::string::npos ? 0 : std::atoi(file.c_str() + first + 1);
}

// The impression number of a name like fvc2002db1b_101_1.fir.
int ImpressionOf(const std::string& file) {
  const std::size_t last = file.rfind('_');
  return last == std::string::npos ? 0 : std::atoi(file.c_str() + last + 1);
}

// Gives the position of a file's record in set.records, loading it on first use and remembering it
// in index, so a file named by many pairs is decoded once. It returns an index rather than a
// pointer because records may reallocate as it grows. Only the first view of a record is kept.
int RecordIndex(DevSet& set, std::map<std::string, int>& index, const std::filesystem::path& folder,
                const std::string& file) {
  const auto found = index.find(file);
  if (found != index.end()) return found->second;
  const std::optional<engine::FingerRecord> record = engine::DecodeFirText(base::ReadWholeFile((folder / file).string()));
  if (!record || record->views.empty()) throw std::runtime_error("not a fingerprint record: " + file);
  set.records.push_back({file, FingerOf(file), ImpressionOf(file), record->views.front()});
  const int added = static_cast<int>(set.records.size()) - 1;
  index.emplace(file, added);
  return added;
}

// Rows "type,a,b" after the header line.
void ReadPairs(DevSet& set, std::map<std::string, int>& index, const std::filesystem::path& folder,
               const std::string& list, const std::string& wanted_type, std::vector<std::pair<int, int>>& out) {
  std::istringstream lines(base::ReadWholeFile((folder / list).string()));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    // With CRLF line ends, the carriage return would otherwise become part of the second file name
    // and the file would not be found.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t c1 = line.find(','), c2 = line.find(',', c1 + 1);
    // Lines with fewer than two commas, such as blank ones, are skipped silently.
    if (c1 == std::string::npos || c2 == std::string::npos) continue;
    if (line.substr(0, c1) != wanted_type) continue;
    out.emplace_back(RecordIndex(set, index, folder, line.substr(c1 + 1, c2 - c1 - 1)),
                     RecordIndex(set, index, folder, line.substr(c2 + 1)));
  }
}

}  // namespace

std::vector<DevSet> LoadDevSets(const std::filesystem::path& data_folder) {
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator(data_folder)) {
    if (entry.is_directory() && std::filesystem::exists(entry.path() / "pairs.csv")) folders.push_back(entry.path());
  }
  // Directory iteration has no specified order. Sorting fixes the order of the sets, and with it
  // which random draws each set receives in GiveTypes.
  std::sort(folders.begin(), folders.end());
  std::vector<DevSet> sets;
  for (const auto& folder : folders) {
    DevSet set;
    set.name = folder.filename().string();
    // One index per set, since positions are only valid within that set's records; both lists
    // share it, so a record in both is stored once.
    std::map<std::string, int> index;
    ReadPairs(set, index, folder, "pairs.csv", "genuine", set.genuine);
    ReadPairs(set, index, folder, "pairs_impostor_all.csv", "impostor_all", set.impostor);
    sets.push_back(std::move(set));
  }
  if (sets.empty()) throw std::runtime_error("no fingerprint sets under " + data_folder.string());
  return sets;
}

std::optional<RecordChange> ParseRecordChange(std::string_view option, RecordChange so_far) {
  const std::string text(option);
  // Starting from so_far keeps what earlier options set; a repeated option overwrites its own
  // earlier value.
  RecordChange change = so_far;
  if (option == "--no-qualities") {
    change.without_qualities = true;
  } else if (option.starts_with("--frame=")) {
    if (std::sscanf(text.c_str(), "--frame=%dx%d", &change.frame_width, &change.frame_height) != 2 ||
        change.frame_width < 1 || change.frame_height < 1) {
      throw std::invalid_argument("--frame takes W x H in pixels, e.g. --frame=300x400");
    }
    change.without_qualities = true;
  } else if (option.starts_with("--types=")) {
    // The negated comparison also rejects NaN, for which a plain "< 0" test would be false.
    if (std::sscanf(text.c_str(), "--types=%lf", &change.type_fidelity) != 1 || !(change.type_fidelity >= 0) ||
        change.type_fidelity > 1) {
      throw std::invalid_argument("--types takes the share of true pairs that keep their type, e.g. --types=0.9");
    }
  } else if (option.starts_with("--best=")) {
    if (std::sscanf(text.c_str(), "--best=%d", &change.best_kept) != 1 || change.best_kept < 1) {
      throw std::invalid_argument("--best takes a count of minutiae, e.g. --best=20");
    }
    change.without_qualities = true;
  } else {
    return std::nullopt;
  }
  return change;
}

namespace {

void GiveTypes(double fidelity, std::vector<DevSet>& sets) {
  // The fixed seed makes repeated runs of one build draw the same types for the same sets.
  std::mt19937 random(20261218);
  std::uniform_real_distribution<double> uniform(0, 1);
  auto random_type = [&] { return static_cast<std::uint8_t>(uniform(random) < 0.6 ? 1 : 2); };
  for (DevSet& set : sets) {
    // First impressions get their types in a pass of their own, because the second pass copies
    // from them wherever they stand in records.
    std::map<int, int> first_of_finger;
    for (int r = 0; r < static_cast<int>(set.records.size()); ++r) {
      if (set.records[r].impression != 1) continue;
      first_of_finger[set.records[r].finger] = r;
      for (engine::Minutia& m : set.records[r].view.minutiae) m.type = random_type();
    }
    for (DevRecord& record : set.records) {
      if (record.impression == 1) continue;
      // Every minutia starts with a random type, which stays where the matcher pairs it with
      // nothing. The types are gathered here and written back only after matching, so the record
      // is matched with the types it came with.
      std::vector<std::uint8_t> types(record.view.minutiae.size());
      for (std::uint8_t& type : types) type = random_type();
      const auto first = first_of_finger.find(record.finger);
      if (first != first_of_finger.end()) {
        const engine::FingerView& reference = set.records[first->second].view;
        const engine::MatchTemplate a = engine::PrepareTemplate(reference);
        const engine::MatchTemplate b = engine::PrepareTemplate(record.view);
        std::array<engine::matching::Evidence, engine::matching::kEvaluatedAlignments> evidence;
        std::array<engine::matching::PointPairs, engine::matching::kEvaluatedAlignments> pairs;
        const int count = engine::matching::Evaluate(a.parts(), b.parts(), evidence, &pairs);
        const int best =
            engine::matching::BestCalibrated(std::span(evidence).first(count), engine::matching::kCalibration).index;
        // Points follow the minutiae one for one in these records (all finite).
        const bool one_for_one = a.minutia_count() == reference.minutiae.size() &&
                                 b.minutia_count() == record.view.minutiae.size();
        if (best >= 0 && one_for_one) {
          for (const auto& [i, j] : pairs[best]) {
            const std::uint8_t kept = reference.minutiae[i].type;
            // Types are 1 or 2, so 3 - kept swaps them: 1 becomes 2 and 2 becomes 1. Draws lie in
            // [0, 1), so a fidelity of 1 keeps every paired type and 0 swaps every one.
            types[j] = uniform(random) < fidelity ? kept : static_cast<std::uint8_t>(3 - kept);
          }
        }
      }
      for (std::size_t m = 0; m < types.size(); ++m) record.view.minutiae[m].type = types[m];
    }
  }
}

}  // namespace

void ApplyRecordChange(const RecordChange& change, std::vector<DevSet>& sets) {
  // Types come first, so the matcher pairs full records with their qualities and sizes still
  // unchanged. Zero is a valid fidelity, which is why the unset value is negative.
  if (change.type_fidelity >= 0) {
    GiveTypes(change.type_fidelity, sets);
    std::printf("(minutia types given: six endings in ten; a minutia paired with its finger's first impression "
                "keeps that one's type with probability %.2f)\n", change.type_fidelity);
  }
  if (change.best_kept > 0) {
    for (DevSet& set : sets) {
      for (DevRecord& record : set.records) {
        auto& ms = record.view.minutiae;
        // This must run before the qualities are zeroed below. The stable sort keeps minutiae of
        // equal quality in their earlier order, so the cut is repeatable. With best_kept 20, a
        // record of 35 minutiae loses its last 15, while one of 12 keeps all, though reordered.
        std::stable_sort(ms.begin(), ms.end(),
                         [](const engine::Minutia& l, const engine::Minutia& r) { return l.quality > r.quality; });
        if (ms.size() > static_cast<std::size_t>(change.best_kept)) ms.resize(static_cast<std::size_t>(change.best_kept));
      }
    }
    std::printf("(every record cut to its %d minutiae of the highest quality)\n", change.best_kept);
  }
  if (change.without_qualities) {
    for (DevSet& set : sets) {
      for (DevRecord& record : set.records) {
        for (engine::Minutia& m : record.view.minutiae) m.quality = 0;
      }
    }
    std::printf("(every minutia quality set to 0)\n");
  }
  if (change.frame_width > 0) {
    constexpr float kPixelsPerMm = 500 / 25.4f;  // the dev records' resolution
    for (DevSet& set : sets) {
      // The first record's size sets the factors for the whole set. For example, a view 25.4 mm
      // wide spans 500 pixels, so a frame width of 300 gives x_factor 0.6, and a minutia at 10 mm
      // moves to 6 mm. The two axes scale separately, so the shape may be stretched.
      const engine::FingerView& first = set.records.front().view;
      const float x_factor = static_cast<float>(change.frame_width) / (first.width_mm * kPixelsPerMm);
      const float y_factor = static_cast<float>(change.frame_height) / (first.height_mm * kPixelsPerMm);
      for (DevRecord& record : set.records) {
        engine::FingerView& view = record.view;
        for (engine::Minutia& m : view.minutiae) m.x_mm *= x_factor, m.y_mm *= y_factor;
        // The view's size scales with its minutiae, so they keep their relative place in it.
        view.width_mm *= x_factor, view.height_mm *= y_factor;
      }
      std::printf("(%s resized into %d x %d: x %.2f, y %.2f)\n", set.name.c_str(), change.frame_width,
                  change.frame_height, static_cast<double>(x_factor), static_cast<double>(y_factor));
    }
  }
}

}  // namespace bench
