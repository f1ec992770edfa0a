#pragma once
// The exhaustive answers of many searches over one large set of views, without
// keeping the views' templates: each view is prepared once, scored against every
// query and dropped, on all cores. What a gallery that sends every view to the
// matcher answers (the best score reaching min_score, equal scores to the lower ID),
// at a memory cost that does not grow with the views: a million of them would need
// some 15 GB of templates kept.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engine/gallery.h"
#include "engine/match_template.h"

namespace bench {

// view_of(i) for i in [0, view_count) gives each view with its ID; it is called once
// per view, from several threads at once.
using IdentifiedViewOf = std::function<engine::Gallery::ViewToAdd(std::size_t)>;
std::vector<std::optional<engine::Gallery::Hit>> ExhaustiveAnswers(std::span<const engine::MatchTemplate> queries,
                                                                   std::size_t view_count,
                                                                   const IdentifiedViewOf& view_of, float min_score);

}  // namespace bench
