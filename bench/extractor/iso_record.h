#pragma once
// Writing extracted minutiae as a FIR: an ISO/IEC 19794-2:2005 record in its base64url
// text, through the engine's own encoders (engine/minutiae_record.h, engine/fir_text.h).
#include <span>
#include <string>

#include "bench/extractor/minutiae_extractor.h"
#include "engine/minutiae_record.h"

namespace extractor {

// The FIR text of one view holding `minutiae`, with the image size and resolution of
// `frame` (its minutiae are ignored). Types are written (ridge ending, bifurcation);
// qualities too, or all 0 when `with_qualities` is false, and the finger quality is
// their rounded mean. Throws base::Error when the record cannot be written (no
// minutiae, or more than 255).
std::string MinutiaeFirText(std::span<const Minutia> minutiae, const engine::RecordView& frame, bool with_qualities);

}  // namespace extractor
