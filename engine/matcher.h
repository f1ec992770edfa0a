#pragma once
// 1:1 minutiae matching. A MatchTemplate is the matcher's own structure derived
// from one view's minutiae; it is never stored, so a matcher upgrade needs no
// re-enrolment.
#include <cstddef>

#include "engine/finger_record.h"

namespace engine {

class MatchTemplate;  // defined by the matcher

MatchTemplate PrepareTemplate(const FingerView& view);

// Prints turned against each other by more than this (a quarter turn either way, in
// radians) are never matched: real captures stay well within it, and accepting any
// turn would double the seed search and admit more chance alignments.
inline constexpr float kMostMatchedTurnRad = 1.57079633f;

// Similarity of two views: 0 means no evidence of a common finger; larger is
// stronger. Symmetric enough that A-vs-B and B-vs-A agree on every decision.
float MatchScore(const MatchTemplate& a, const MatchTemplate& b);

// The `count` minutiae of a prepared view that the matcher weighs most (by quality,
// where the record's qualities differ, and by placement: away from the print's edge
// and from other minutiae), in the view's order; all of them when it has no more.
// Positions and directions only.
FingerView MostTrustedMinutiae(const MatchTemplate& prepared, std::size_t count);

}  // namespace engine
