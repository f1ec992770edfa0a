#pragma once
// What the engine's maps take in memory, for its memory figures: estimates from their
// sizes, not measurements.
#include <cstddef>

namespace engine {

// An open-addressed map keeps its values in one array of `capacity` places, with a
// control byte per place.
template <typename FlatMap>
std::size_t FlatMapBytes(const FlatMap& map) {
  return map.capacity() * (sizeof(typename FlatMap::value_type) + 1);
}

// A B-tree keeps its values in nodes that are half to fully used, three quarters on
// average, plus a little per node.
template <typename BTreeMap>
std::size_t BTreeMapBytes(const BTreeMap& map) {
  return map.size() * sizeof(typename BTreeMap::value_type) * 4 / 3;
}

}  // namespace engine
