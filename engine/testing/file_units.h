#pragma once
// Test and bench support: a view as the engine enrols and loads it, in the database
// file's units (0.01 mm, 1/65536 of a turn; engine/view_blob.h). Those units round a
// record's pixel positions by up to 0.005 mm, which can decide a close call of the
// index: tests and benches that mean what a server holds take views through them.
#include "engine/finger_record.h"
#include "engine/view_blob.h"

namespace engine::testing_support {

inline FingerView InFileUnits(const FingerView& view) { return *DecodeViewBlob(EncodeViewBlob(view)); }

}  // namespace engine::testing_support
