#pragma once
// The matching engine's 1:N index, with the eight members the store uses.
// Thread-safety: calls may come from any thread, one at a time (the caller
// serialises them); a call may use worker threads of its own inside.
// Outcomes are reported through ErrorCode() (0 = success), never by exceptions;
// an exception means the call itself failed (base::Error with its message).
#include <cstdint>
#include <memory>
#include <string>

namespace engine {

class IndexSearch {
 public:
  virtual ~IndexSearch() = default;

  // Loads the database file into the index; a missing file gives an empty index.
  virtual void LoadDBFromFile(const std::string& path) = 0;
  // Writes the index to the database file (atomically and durably).
  virtual void SaveDBToFile(const std::string& path) = 0;
  virtual void ClearDB() = 0;
  // Afterwards ErrorCode() is 0 exactly when a match was found, and UserID() holds it.
  virtual void IdentifyUser(const std::u16string& fir, std::int32_t security_level) = 0;
  // Afterwards ErrorCode() is 0 exactly on success.
  virtual void AddFIR(const std::u16string& fir, std::int32_t user_id) = 0;
  // Removes every view enrolled under the ID; afterwards ErrorCode() is 0 exactly on success.
  virtual void RemoveData(std::int32_t user_id, std::int32_t reserved1, std::int32_t reserved2) = 0;
  virtual std::int32_t ErrorCode() const = 0;
  virtual std::int32_t UserID() const = 0;

  // Whether anything is enrolled under the ID (an engine that cannot tell says no).
  virtual bool HoldsUser(std::int32_t /*user_id*/) const { return false; }
  // Where the last LoadDBFromFile renamed a database file it could not read; empty
  // when it did not.
  virtual std::string MovedAsideTo() const { return {}; }
};

// The real engine.
std::unique_ptr<IndexSearch> CreateIndexSearch();

}  // namespace engine
