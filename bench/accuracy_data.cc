#include "bench/accuracy_data.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "engine/fir_text.h"

namespace bench {
namespace {

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The finger number of a name like fvc2002db1b_101_1.fir.
int FingerOf(const std::string& file) {
  const std::size_t first = file.find('_');
  return first == std::string::npos ? 0 : std::atoi(file.c_str() + first + 1);
}

int RecordIndex(DevSet& set, std::map<std::string, int>& index, const std::filesystem::path& folder,
                const std::string& file) {
  const auto found = index.find(file);
  if (found != index.end()) return found->second;
  const std::optional<engine::FingerRecord> record = engine::DecodeFirText(ReadWholeFile(folder / file));
  if (!record || record->views.empty()) throw std::runtime_error("not a fingerprint record: " + file);
  set.records.push_back({file, FingerOf(file), record->views.front()});
  const int added = static_cast<int>(set.records.size()) - 1;
  index.emplace(file, added);
  return added;
}

// Rows "type,a,b" after the header line.
void ReadPairs(DevSet& set, std::map<std::string, int>& index, const std::filesystem::path& folder,
               const std::string& list, const std::string& wanted_type, std::vector<std::pair<int, int>>& out) {
  std::istringstream lines(ReadWholeFile(folder / list));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t c1 = line.find(','), c2 = line.find(',', c1 + 1);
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
  std::sort(folders.begin(), folders.end());
  std::vector<DevSet> sets;
  for (const auto& folder : folders) {
    DevSet set;
    set.name = folder.filename().string();
    std::map<std::string, int> index;
    ReadPairs(set, index, folder, "pairs.csv", "genuine", set.genuine);
    ReadPairs(set, index, folder, "pairs_impostor_all.csv", "impostor_all", set.impostor);
    sets.push_back(std::move(set));
  }
  if (sets.empty()) throw std::runtime_error("no fingerprint sets under " + data_folder.string());
  return sets;
}

}  // namespace bench
