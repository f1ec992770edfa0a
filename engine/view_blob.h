#pragma once
// The stored form of one view's minutiae, as the database file keeps it (see
// docs/database-format.md). Coordinates are kept to 0.01 mm and angles to 1/65536 of
// a turn, finer than any sensor's pixel; decoding an encoded view and encoding it
// again gives the same bytes.
//
// Thread-safety: pure functions.
#include <optional>
#include <string>
#include <string_view>

#include "engine/finger_record.h"

namespace engine {

std::string EncodeViewBlob(const FingerView& view);
// Nothing when the bytes are not a view blob of a known version.
std::optional<FingerView> DecodeViewBlob(std::string_view blob);
// The part of a valid blob that holds the minutiae (count and list): two views are
// the same template exactly when these bytes are equal.
std::string_view ViewBlobMinutiae(std::string_view blob);

}  // namespace engine
