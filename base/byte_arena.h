#pragma once
// Many small byte strings that live and die together (the rows a load reads), copied
// one after the other into large blocks on huge pages: one allocation per 64 MiB
// instead of one per string, and the pages go back to the system when the arena is
// cleared. Copies never move while the arena holds them. One thread at a time.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace base {

class ByteArena {
 public:
  ByteArena() = default;
  ByteArena(ByteArena&&) noexcept = default;
  ByteArena& operator=(ByteArena&&) noexcept = default;

  // A copy of `bytes`, valid until Clear or the arena's end.
  std::string_view Copy(std::string_view bytes);
  void Clear();
  std::size_t reserved_bytes() const;

 private:
  struct Unmap {
    std::size_t bytes;
    void operator()(char* block) const;
  };
  using Block = std::unique_ptr<char[], Unmap>;
  std::vector<Block> blocks_;
  std::size_t used_in_last_ = 0;
};

}  // namespace base
