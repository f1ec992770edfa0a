#pragma once
// The development fingerprint sets as the accuracy and speed benchmarks read them:
// each set's records and its genuine and impostor comparison lists (see the
// README.md of the data folder for their conventions).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/finger_record.h"

namespace bench {

struct DevRecord {
  std::string file;  // e.g. fvc2002db1b_101_1.fir
  int finger = 0;
  int impression = 0;  // 1 for a finger's first impression
  engine::FingerView view;
};

struct DevSet {
  std::string name;  // e.g. fvc2002db1b
  std::vector<DevRecord> records;
  // Indices into records: genuine pairs from pairs.csv, impostor pairs from
  // pairs_impostor_all.csv, each as (reference a, query b).
  std::vector<std::pair<int, int>> genuine;
  std::vector<std::pair<int, int>> impostor;
};

// Every set folder under the data folder that holds a pairs.csv, by name. Throws
// std::runtime_error when a file is missing or a record does not decode.
std::vector<DevSet> LoadDevSets(const std::filesystem::path& data_folder);

// The records changed as other extractors and sensors would give them, to stand in for
// records no bench has: without qualities (--no-qualities); the same, with every set's
// coordinates resized from its sensor's image into one frame of W x H pixels at the
// records' resolution, as records gathered from sensors of other sizes into one frame
// come, evenly or not (--frame=WxH); or each record cut to its N minutiae of the
// highest quality, then without qualities, as an extractor that reports only its surest
// minutiae gives them (--best=N); or with minutia types, as most extractors give them
// and the dev records do not (--types=F): each finger's first impression gets types
// at random (six endings in ten), and a minutia of another impression takes the type
// of the first impression's minutia the matcher pairs it with, kept with probability
// F and swapped otherwise, or a random type where it pairs none. F = 0.5 makes the
// types noise; true pairs of real extractors agree on their type most of the time.
struct RecordChange {
  bool without_qualities = false;
  int frame_width = 0, frame_height = 0;
  int best_kept = 0;
  double type_fidelity = -1;  // below 0: no types
};
// `so_far` with the change an option names added (options combine, e.g. --frame with
// --types); nothing for an argument that names none. Throws std::invalid_argument for
// a malformed one.
std::optional<RecordChange> ParseRecordChange(std::string_view option, RecordChange so_far = {});
// Changes every set's records, printing a line on what it did.
void ApplyRecordChange(const RecordChange& change, std::vector<DevSet>& sets);
// The options, for usage lines.
inline constexpr const char* kRecordChangeOptions = "[--no-qualities] [--frame=WxH] [--best=N] [--types=F]";

}  // namespace bench
