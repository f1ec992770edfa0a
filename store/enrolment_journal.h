#pragma once
// The enrolment journal, db.ini beside the program: a profile file with one section
// "DB" holding one "ID=FIR text" line per enrolled user, from which the database can
// be rebuilt (and the key -1 holding the text of the latest failed enrolment).
//
// An entry is never rewritten where it stands. Replacing an ID's text appends the
// new line and then turns the older lines of that ID into comments, in place (";"
// over their first byte); retiring an ID comments its lines out. Readers take the
// first line of a key that is not a comment, so an interruption between the two
// steps leaves the former entry in force, and every step costs about one entry,
// whatever the size of the file. The file is created readable by its owner only,
// and each write takes group and other permissions away from an existing one.
//
// The object remembers where the lines of each ID lie, as of the file state it
// last read or wrote; a file changed behind it (by hand, by another process) is
// read again. A hand edit that keeps the size within the same time-stamp tick as
// the journal's own last write is the one change it can miss.
//
// Thread-safety: one object is used by one thread at a time (the store calls it
// under FLock). Writers of the same file in other objects or processes are kept
// apart by an exclusive lock on the file.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/profile_file.h"

namespace store {

inline constexpr char kJournalFileName[] = "db.ini";

class EnrolmentJournal {
 public:
  explicit EnrolmentJournal(std::string path);
  ~EnrolmentJournal();
  EnrolmentJournal(const EnrolmentJournal&) = delete;
  EnrolmentJournal& operator=(const EnrolmentJournal&) = delete;

  const std::string& path() const { return path_; }

  // Whether a rebuild would replay a line under this ID (a key that reads as it).
  bool Holds(std::int32_t id);
  // Makes `fir` the entry of `id`, in the form engine::StorableFirText gives (one
  // line, reading back to the same template). Throws base::Error("Unable to write
  // to <path>") when the file cannot be written; the entries are then as before.
  void Write(std::int32_t id, std::string_view fir);
  // Takes the ID's entries out of what a rebuild replays, keeping their text in
  // comment lines. Without a file or an entry, nothing is written. Throws like Write.
  void Retire(std::int32_t id);

  // What a rebuild replays from the journal at `path`: one entry per key line of
  // section "DB" in file order, each with the value of the first line of its key.
  static std::vector<base::ProfileFile::Entry> ReadEntries(const std::string& path);

 private:
  struct Index;
  Index& Refresh(base::LockedProfileFile& file);

  std::string path_;
  std::unique_ptr<Index> index_;
};

}  // namespace store
