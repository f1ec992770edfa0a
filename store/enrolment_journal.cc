#include "store/enrolment_journal.h"

#include <sys/stat.h>

#include <optional>
#include <unordered_map>
#include <utility>

#include "base/cp1252.h"
#include "base/error.h"
#include "base/integer_text.h"
#include "engine/fir_text.h"

namespace store {
namespace {

constexpr char kSection[] = "DB";
constexpr std::string_view kLineEnd = "\r\n";
constexpr char kCommentMark = ';';

bool FileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

// Where the live lines of the first section "DB" lie in the file state `state`.
struct EnrolmentJournal::Index {
  base::FileIdentity state;
  std::size_t size = 0;
  std::string line_end_first;  // what must precede an appended line (LineEndBeforeAppending)
  bool section_found = false;
  std::size_t insert_at = 0;  // just after the section's last non-blank line
  std::unordered_map<std::int32_t, std::vector<std::size_t>> live_lines;  // ID -> line offsets

  Index(std::string_view content, const base::FileIdentity& file_state) : state(file_state), size(content.size()) {
    line_end_first = base::LineEndBeforeAppending(content);
    base::ProfileLineReader reader(content);
    base::ProfileLine line;
    bool inside = false;
    while (reader.Next(line)) {
      if (line.kind == base::ProfileLine::Kind::kSection) {
        if (inside) break;  // only the first section of that name counts
        inside = base::EqualsIgnoringCaseCp1252(line.name, kSection);
        if (!inside) continue;
        section_found = true;
      }
      if (!inside || line.kind == base::ProfileLine::Kind::kBlank) continue;
      insert_at = line.end;
      if (line.kind != base::ProfileLine::Kind::kKey) continue;
      // A key that is not integer text stops a rebuild; no ID of ours lies there.
      if (const std::optional<std::int32_t> id = base::ParseIntegerText(line.name)) {
        live_lines[*id].push_back(line.begin);
      }
    }
  }

  bool AppendsAtEnd() const { return section_found && insert_at == size; }
};

EnrolmentJournal::EnrolmentJournal(std::string path) : path_(std::move(path)) {}

EnrolmentJournal::~EnrolmentJournal() = default;

EnrolmentJournal::Index& EnrolmentJournal::Refresh(base::LockedProfileFile& file) {
  const base::FileIdentity state = file.State();
  if (index_ == nullptr || !(index_->state == state)) {
    index_.reset();
    index_ = std::make_unique<Index>(file.ReadAll(), state);
  }
  return *index_;
}

bool EnrolmentJournal::Holds(std::int32_t id) {
  if (!FileExists(path_)) return false;
  base::LockedProfileFile file(path_, base::LockedProfileFile::ForReading{});
  const Index& index = Refresh(file);
  return index.live_lines.contains(id);
}

void EnrolmentJournal::Write(std::int32_t id, std::string_view fir) {
  const std::string key_line = std::to_string(id) + "=" + engine::StorableFirText(fir) + std::string(kLineEnd);
  base::LockedProfileFile file(path_, 0600);
  file.RestrictToOwner();
  Index& index = Refresh(file);
  const std::vector<std::size_t> older = index.live_lines[id];

  if (!index.section_found || index.AppendsAtEnd()) {
    std::string tail = index.line_end_first;
    if (!index.section_found) tail += "[" + std::string(kSection) + "]" + std::string(kLineEnd);
    tail += key_line;
    const std::size_t line_at = index.size + tail.size() - key_line.size();
    std::unique_ptr<Index> kept = std::move(index_);  // unknown until the writes are through
    file.Append(kept->size, tail, true);
    // Only now, with the new line on the disk, do the older ones give way.
    for (const std::size_t offset : older) file.Overwrite(offset, std::string_view(&kCommentMark, 1));
    kept->size += tail.size();
    kept->line_end_first.clear();
    kept->section_found = true;
    kept->insert_at = kept->size;
    kept->live_lines[id] = {line_at};
    kept->state = file.State();
    index_ = std::move(kept);
    return;
  }

  // The section is followed by others (an edit by hand): the line goes inside it,
  // in one crash-safe rewrite that also comments out the older lines.
  std::string content = file.ReadAll();
  for (const std::size_t offset : older) content[offset] = kCommentMark;
  content.insert(index.insert_at, key_line);
  index_.reset();
  file.Rewrite(content);
}

void EnrolmentJournal::Retire(std::int32_t id) {
  if (!FileExists(path_)) return;
  base::LockedProfileFile file(path_, 0600);
  Index& index = Refresh(file);
  const auto lines = index.live_lines.find(id);
  if (lines == index.live_lines.end()) return;
  file.RestrictToOwner();
  const std::vector<std::size_t> offsets = lines->second;
  index.live_lines.erase(lines);
  std::unique_ptr<Index> kept = std::move(index_);  // unknown until the writes are through
  for (const std::size_t offset : offsets) file.Overwrite(offset, std::string_view(&kCommentMark, 1));
  kept->state = file.State();
  index_ = std::move(kept);
}

std::vector<base::ProfileFile::Entry> EnrolmentJournal::ReadEntries(const std::string& path) {
  return base::ProfileFile(path).SectionEntries(kSection);
}

}  // namespace store
