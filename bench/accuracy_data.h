#pragma once
// The development fingerprint sets as the accuracy and speed benchmarks read them:
// each set's records and its genuine and impostor comparison lists (see the
// README.md of the data folder for their conventions).
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/finger_record.h"

namespace bench {

struct DevRecord {
  std::string file;  // e.g. fvc2002db1b_101_1.fir
  int finger = 0;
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

}  // namespace bench
