#include "engine/gallery_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <span>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/testing/file_units.h"
#include "engine/testing/fixture_prints.h"
#include "engine/testing/minutia_columns.h"
#include "engine/testing/moved_view.h"
#include "engine/testing/synthetic_templates.h"

namespace engine {
namespace {

using testing_support::InFileUnits;
using testing_support::MinutiaColumns;
using testing_support::Moved;

using Triple = std::array<std::uint32_t, 3>;

// The enrolment triangles' rule written out plainly: each minutia with every pair of
// its 4 nearest neighbours between 0.3 and 9 mm (of equally distant ones the lower
// index), the third side at least 0.3 mm; each triangle once, as a sorted triple.
std::set<Triple> ReferenceTriangles(const FingerView& view) {
  const std::size_t n = view.minutiae.size();
  auto squared = [&](std::size_t a, std::size_t b) {
    const float dx = view.minutiae[a].x_mm - view.minutiae[b].x_mm;
    const float dy = view.minutiae[b].y_mm - view.minutiae[a].y_mm;
    return dx * dx + dy * dy;
  };
  std::set<Triple> triangles;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::pair<float, std::size_t>> near;
    for (std::size_t j = 0; j < n; ++j) {
      const float d = squared(i, j);
      if (j != i && d >= 0.3f * 0.3f && d <= 9.0f * 9.0f) near.emplace_back(d, j);
    }
    std::sort(near.begin(), near.end());
    near.resize(std::min<std::size_t>(near.size(), 4));
    for (std::size_t a = 0; a < near.size(); ++a) {
      for (std::size_t b = a + 1; b < near.size(); ++b) {
        if (squared(near[a].second, near[b].second) < 0.3f * 0.3f) continue;
        Triple t{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(near[a].second),
                 static_cast<std::uint32_t>(near[b].second)};
        std::sort(t.begin(), t.end());
        triangles.insert(t);
      }
    }
  }
  return triangles;
}

std::set<Triple> DerivedTriangles(const FingerView& view) {
  const EnrolledTriangles derived = EnrolmentTriangles(view);
  EXPECT_EQ(derived.keys.size(), derived.frame_vertices.size());
  std::set<Triple> triangles;
  for (const TriangleVertices& vertices : derived.frame_vertices) {
    Triple t{vertices.first, vertices.second, vertices.third};
    std::sort(t.begin(), t.end());
    EXPECT_TRUE(triangles.insert(t).second) << "a triangle twice";
  }
  return triangles;
}

// A square lattice: every minutia has several neighbours at exactly the same
// distance, so which of them count as the nearest rests on the tie rule alone.
FingerView Lattice(float step_mm) {
  FingerView view;
  view.width_mm = 20;
  view.height_mm = 20;
  for (int row = 0; row < 7; ++row) {
    for (int column = 0; column < 7; ++column) {
      const float angle = 0.5f * static_cast<float>(row + column);
      view.minutiae.push_back({2 + column * step_mm, 2 + row * step_mm, angle, 1, 60});
    }
  }
  return view;
}

TEST(GalleryIndexTest, EnrolmentTrianglesFollowTheNeighbourRuleTiesIncluded) {
  struct Case {
    const char* name;
    FingerView view;
  };
  std::vector<Case> cases;
  cases.push_back({"lattice of 1 mm", Lattice(1.0f)});
  cases.push_back({"lattice of 0.25 mm (sides below the least)", Lattice(0.25f)});
  cases.push_back({"lattice of 4 mm (sides near the most)", Lattice(4.0f)});
  for (std::uint32_t finger = 0; finger < 20; ++finger) {
    // Synthetic views in the database file's units, whose positions repeat distances.
    const FingerView view = bench::SyntheticView(77, finger, 0);
    cases.push_back({"synthetic view", InFileUnits(view)});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(DerivedTriangles(c.view), ReferenceTriangles(c.view)) << c.name;
  }
}

TEST(GalleryIndexTest, EnrolmentPostingsAreThoseOfTheStoredTriangles) {
  // Enrolment hands the index its entries straight away; a build from the stored
  // triangles must give the same ones.
  for (std::uint32_t finger = 0; finger < 10; ++finger) {
    const FingerView view = bench::SyntheticView(78, finger, 0);
    const EnrolledTriangles derived = EnrolmentTriangles(view);
    const MinutiaColumns columns(view);
    const StoredTriangles stored = columns.With(derived);
    EXPECT_EQ(derived.postings, IndexPostings(stored)) << "finger " << finger;
    const std::set<std::uint32_t> distinct(derived.postings.begin(), derived.postings.end());
    EXPECT_EQ(distinct.size(), derived.postings.size()) << "finger " << finger << ": an entry twice";
  }
}

TEST(GalleryIndexTest, PoseCheckOfAMovedCopyFindsOnePlacementForItsTriangles) {
  // The shared triangles of a rigidly moved copy all propose one placement, which
  // pairs every minutia; another finger's few shared shapes agree on none.
  for (std::uint32_t finger = 0; finger < 5; ++finger) {
    const FingerView view = bench::SyntheticView(78, finger, 0);
    const EnrolledTriangles derived = EnrolmentTriangles(view);
    const MinutiaColumns columns(view);
    const StoredTriangles stored = columns.With(derived);
    const TriangleQuery::PoseFit copy = TriangleQuery(Moved(view, 40, 0, 0, 3, -2)).PoseAgreement(stored);
    const TriangleQuery::PoseFit other = TriangleQuery(bench::SyntheticView(78, finger + 100, 0)).PoseAgreement(stored);
    EXPECT_EQ(copy.paired, static_cast<int>(view.minutiae.size())) << "finger " << finger;
    EXPECT_GE(copy.agreeing, 100) << "finger " << finger;  // of at most 160 proposals
    EXPECT_LE(other.agreeing, 5) << "finger " << finger;
    EXPECT_LT(other.paired, copy.paired / 2) << "finger " << finger;
  }
}

TEST(GalleryIndexTest, PoseCheckTriesPlacementsOfDistinctClusters) {
  // A real mated pair (testdata/gallery/README.md) whose shared triangles give a chance
  // cluster of 7 agreeing proposals, which fills the best cells of the count, and the
  // true one a proposal behind. Enrolled as the engine stores it (file units), the
  // placements tried must reach the true cluster: it pairs some 30 minutiae, the
  // chance one 7.
  const FingerView mate = InFileUnits(testing_support::ReadFixturePrint("fvc2004db3b_103_1", "gallery"));
  const FingerView query = testing_support::ReadFixturePrint("fvc2004db3b_103_8", "gallery");
  const EnrolledTriangles derived = EnrolmentTriangles(mate);
  const MinutiaColumns columns(mate);
  const TriangleQuery::PoseFit fit = TriangleQuery(query).PoseAgreement(columns.With(derived));
  EXPECT_GE(fit.paired, 20);
}

TEST(GalleryIndexTest, EnrolmentKeysPackIntoTwentyFourBitsAndBack) {
  std::size_t keys = 0;
  for (std::uint32_t finger = 0; finger < 200; ++finger) {
    for (const FingerView& view : {bench::SyntheticView(79, finger, 0), Lattice(0.5f + 0.05f * static_cast<float>(finger % 40))}) {
      for (const std::uint32_t key : EnrolmentTriangles(view).keys) {
        const std::uint32_t stored = StoredKey(key);
        EXPECT_LT(stored, std::uint32_t{1} << 24);
        EXPECT_EQ(KeyOfStored(stored), key);
        ++keys;
      }
    }
  }
  EXPECT_GT(keys, 10'000u);
  // Every 24-bit form unpacks to a key that packs back to it.
  constexpr std::uint32_t kKeysPerSideTriple = 12 * 12 * 12 * 2;
  for (std::uint32_t triple = 0; triple < 2600; ++triple) {
    for (const std::uint32_t rest : {0u, 1u, 1000u, kKeysPerSideTriple - 1}) {
      const std::uint32_t stored = triple * kKeysPerSideTriple + rest;
      ASSERT_EQ(StoredKey(KeyOfStored(stored)), stored) << "triple " << triple;
    }
  }
  // A key whose side bins grow (a query's swapped vertex order can give one) has no
  // 24-bit form: refused, never packed wrongly. Side bins 0, 5, 0 and nothing else.
  EXPECT_THROW(StoredKey(5u * 24 * 12 * 12 * 12 * 2), std::logic_error);
}

// A search's workers each take the lists of their range of slots: those must hold
// exactly the entries of the range (and nothing before it; later entries may be left
// in, the sweep stops at the range's end), however the bucket's slots are spread (the
// start is looked for where an even spread would put it) and wherever the recent
// additions lie.
TEST(GalleryIndexTest, VoteListsOfARangeHoldExactlyItsEntries) {
  constexpr std::uint32_t kViews = 600;
  struct Layout {
    const char* name;
    std::uint32_t repeats_of_first;  // slots 0 .. this - 1 hold one and the same view
    std::uint32_t added_one_by_one;  // the last this many slots come after a build
  };
  const Layout layouts[] = {
      {"distinct views, built at once", 0, 0},
      {"distinct views, the last third added later", 0, 200},
      {"half the slots one view, built at once", 300, 0},
      {"half the slots one view, the last third added later", 300, 200},
  };
  const std::pair<TriangleIndex::Slot, TriangleIndex::Slot> ranges[] = {
      {0, 600}, {0, 300}, {0, 400}, {0, 401}, {1, 600}, {150, 450}, {299, 300}, {300, 600},
      {301, 599}, {399, 401}, {400, 600}, {450, 600}, {599, 600}, {600, 600},
  };
  for (const Layout& layout : layouts) {
    std::vector<std::vector<std::uint32_t>> postings(kViews);
    for (std::uint32_t v = 0; v < kViews; ++v) {
      const std::uint32_t finger = v < layout.repeats_of_first ? 0 : v;
      postings[v] = EnrolmentTriangles(bench::SyntheticView(81, finger, 0)).postings;
    }
    TriangleIndex index;
    const std::uint32_t built = kViews - layout.added_one_by_one;
    index.Build(built, [&](TriangleIndex::Slot s) { return std::span<const std::uint32_t>(postings[s]); }, 2);
    for (std::uint32_t v = built; v < kViews; ++v) index.Add(v, postings[v]);
    index.FileAdditions();
    for (const FingerView& probe : {bench::SyntheticView(81, 0, 1), bench::SyntheticView(81, 450, 1)}) {
      const TriangleQuery query(probe);
      std::vector<std::uint32_t> all_recent;
      std::vector<TriangleIndex::VoteList> all;
      index.VoteLists(query, kViews, 0, kViews, all_recent, all);
      // The entries of the lists, cut plainly to [first, end) (an entry is its slot
      // above a 5-bit code), empty ones dropped.
      auto cut = [](const std::vector<TriangleIndex::VoteList>& lists, TriangleIndex::Slot first, TriangleIndex::Slot end) {
        std::vector<std::vector<std::uint32_t>> kept;
        for (const TriangleIndex::VoteList& list : lists) {
          std::vector<std::uint32_t> in_range;
          for (const std::uint32_t entry : list.entries()) {
            if (entry >> 5 >= first && entry >> 5 < end) in_range.push_back(entry);
          }
          if (!in_range.empty()) kept.push_back(in_range);
        }
        return kept;
      };
      for (const auto& [first, end] : ranges) {
        std::vector<std::uint32_t> recent;
        std::vector<TriangleIndex::VoteList> lists;
        index.VoteLists(query, kViews, first, end, recent, lists);
        EXPECT_EQ(cut(lists, first, end), cut(all, first, end)) << layout.name << ", slots " << first << " to " << end;
        for (const TriangleIndex::VoteList& list : lists) {
          ASSERT_FALSE(list.entries().empty()) << layout.name << ", slots " << first << " to " << end;
          EXPECT_GE(list.entries().front() >> 5, first) << layout.name << ", slots " << first << " to " << end;
        }
      }
    }
  }
}

// A cap on a bucket's entries leaves out exactly the buckets of more, in the table and
// among the recent additions together, and keeps the others' lists as they were.
TEST(GalleryIndexTest, VoteListsUnderAHoldersCapLeaveOutTheCommonerBuckets) {
  constexpr std::uint32_t kViews = 600;
  std::vector<std::vector<std::uint32_t>> postings(kViews);
  for (std::uint32_t v = 0; v < kViews; ++v) {
    // Slots 0 to 149 hold one view: its shapes are common, the others' rare.
    postings[v] = EnrolmentTriangles(bench::SyntheticView(81, v < 150 ? 0 : v, 0)).postings;
  }
  auto postings_of = [&](TriangleIndex::Slot s) { return std::span<const std::uint32_t>(postings[s]); };
  TriangleIndex whole;  // one list a bucket
  whole.Build(kViews, postings_of, 2);
  TriangleIndex mixed;  // a bucket's table part and recent part as two lists
  mixed.Build(400, postings_of, 2);
  for (std::uint32_t v = 400; v < kViews; ++v) mixed.Add(v, postings[v]);
  mixed.FileAdditions();
  using Lists = std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>>;
  auto lists_of = [&](const TriangleIndex& index, const TriangleQuery& query, std::size_t most_holders) {
    std::vector<std::uint32_t> recent;
    std::vector<TriangleIndex::VoteList> voted;
    index.VoteLists(query, kViews, 0, kViews, recent, voted, most_holders);
    Lists lists;
    for (const TriangleIndex::VoteList& list : voted) {
      lists.emplace_back(std::vector<std::uint32_t>(list.entries().begin(), list.entries().end()), list.weight());
    }
    return lists;
  };
  // Where a bucket's entries come as two lists, the votes they give tell.
  auto votes_of = [&](const TriangleIndex& index, const TriangleQuery& query, std::size_t most_holders) {
    std::vector<std::uint32_t> recent;
    std::vector<TriangleIndex::VoteList> lists;
    index.VoteLists(query, kViews, 0, kViews, recent, lists, most_holders);
    std::vector<std::uint16_t> votes(std::size_t{kViews} * TriangleIndex::kTurnBins);
    TriangleIndex::Vote(lists, 0, kViews, votes.data());
    return votes;
  };
  for (const FingerView& probe : {bench::SyntheticView(81, 0, 1), bench::SyntheticView(81, 450, 1)}) {
    const TriangleQuery query(probe);
    const Lists all = lists_of(whole, query, SIZE_MAX);
    for (const std::size_t cap : {std::size_t{0}, std::size_t{3}, std::size_t{149}, std::size_t{150}}) {
      Lists expected;
      for (const auto& list : all) {
        if (list.first.size() <= cap) expected.push_back(list);
      }
      EXPECT_EQ(lists_of(whole, query, cap), expected) << "cap " << cap;
      EXPECT_LT(expected.size(), all.size()) << "cap " << cap;
      EXPECT_EQ(votes_of(mixed, query, cap), votes_of(whole, query, cap)) << "cap " << cap;
    }
    EXPECT_TRUE(lists_of(whole, query, 0).empty());
    EXPECT_NE(votes_of(whole, query, 149), votes_of(whole, query, 150));
  }
}

// A query's buckets read in parts, as a search's workers read them, are the buckets
// read at once, and give the same lists.
TEST(GalleryIndexTest, QueryBucketsReadInPartsAreThoseReadAtOnce) {
  constexpr std::uint32_t kViews = 500;
  std::vector<std::vector<std::uint32_t>> postings(kViews);
  for (std::uint32_t v = 0; v < kViews; ++v) postings[v] = EnrolmentTriangles(bench::SyntheticView(85, v, 0)).postings;
  TriangleIndex index;
  index.Build(300, [&](TriangleIndex::Slot s) { return std::span<const std::uint32_t>(postings[s]); }, 2);
  for (std::uint32_t v = 300; v < kViews; ++v) index.Add(v, postings[v]);
  index.FileAdditions();
  const TriangleQuery query(bench::SyntheticView(85, 420, 1));
  const std::size_t bucket_count = query.buckets().size();
  auto fields = [](const std::vector<TriangleIndex::QueryBucket>& held) {
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> all;
    for (const TriangleIndex::QueryBucket& b : held) all.emplace_back(b.q, b.begin, b.end, b.recent);
    return all;
  };
  std::vector<TriangleIndex::QueryBucket> at_once, in_parts;
  index.ReadQueryBuckets(query, 0, bucket_count, at_once);
  for (std::size_t part = 0; part < 3; ++part) {
    index.ReadQueryBuckets(query, bucket_count * part / 3, bucket_count * (part + 1) / 3, in_parts);
  }
  ASSERT_FALSE(at_once.empty());
  EXPECT_EQ(fields(in_parts), fields(at_once));
  auto entries_of = [](const std::vector<TriangleIndex::VoteList>& lists) {
    std::vector<std::vector<std::uint32_t>> all;
    for (const TriangleIndex::VoteList& list : lists) all.emplace_back(list.entries().begin(), list.entries().end());
    return all;
  };
  std::vector<std::uint32_t> recent, recent_at_once;
  std::vector<TriangleIndex::VoteList> lists, lists_at_once;
  index.VoteLists(query, in_parts, kViews, 250, kViews, recent, lists);
  index.VoteLists(query, kViews, 250, kViews, recent_at_once, lists_at_once);
  EXPECT_EQ(entries_of(lists), entries_of(lists_at_once));
}

// A vote of a rotation of d direction codes (32 a turn) goes to rotation bins d / 2
// and the nearer neighbour of it (16 bins, cyclic), each counter saturating at 0xFFFF.
TEST(GalleryIndexTest, VotesLandInTheTwoNearestRotationsAndSaturate) {
  constexpr int kBins = TriangleIndex::kTurnBins;
  constexpr std::uint32_t kEntryCode = 5;
  const std::vector<std::uint32_t> entries = {2u << 5 | kEntryCode};  // slot 2
  auto voted = [&](std::uint32_t query_code, std::uint32_t weight, std::uint16_t start) {
    std::vector<TriangleIndex::VoteList> lists = {{std::span(entries), 1u << query_code, weight}};
    std::vector<std::uint16_t> votes(4 * kBins, start);
    TriangleIndex::Vote(lists, 0, 4, votes.data());
    EXPECT_TRUE(lists[0].entries().empty());
    return votes;
  };
  for (int rotation = 0; rotation < 32; ++rotation) {
    const int bin = rotation / 2;
    const int beside = rotation % 2 == 1 ? (bin + 1) % kBins : (bin + kBins - 1) % kBins;
    const auto query_code = static_cast<std::uint32_t>((rotation + kEntryCode) % 32);
    // From zero, and from near the top, where the sums saturate.
    for (const auto& [start, weight, expected] :
         {std::tuple<std::uint16_t, std::uint32_t, std::uint16_t>{0, 7, 7}, {0xFFF0, 0x20, 0xFFFF}, {0xFFF0, 0xF, 0xFFFF}}) {
      const std::vector<std::uint16_t> votes = voted(query_code, weight, start);
      for (int view = 0; view < 4; ++view) {
        for (int b = 0; b < kBins; ++b) {
          const bool hit = view == 2 && (b == bin || b == beside);
          EXPECT_EQ(votes[view * kBins + b], hit ? expected : start)
              << "rotation " << rotation << ", view " << view << ", bin " << b << ", from " << start;
        }
      }
    }
  }
  // One counter of the pair near the top, the other not: each gets its own sum.
  std::vector<TriangleIndex::VoteList> lists = {{std::span(entries), 1u << (kEntryCode + 3), 0x20}};  // rotation 3
  std::vector<std::uint16_t> votes(4 * kBins, 0);
  votes[2 * kBins + 1] = 0xFFF0;
  votes[2 * kBins + 2] = 0x10;
  TriangleIndex::Vote(lists, 0, 4, votes.data());
  EXPECT_EQ(votes[2 * kBins + 1], 0xFFFF);
  EXPECT_EQ(votes[2 * kBins + 2], 0x30);
}

// The rotations a view stands by: for a quarter turn, the eight bins about no turn,
// and every rotation within it votes in one of them (a rotation of d codes votes in
// bins d / 2 and the one beside, as above); for half a turn, all.
TEST(GalleryIndexTest, TurnBinsWithinATurnHoldEveryRotationWithinIt) {
  constexpr int kBins = TriangleIndex::kTurnBins;
  constexpr float kQuarterTurn = 1.5707964f;
  const std::uint32_t quarter = TriangleIndex::TurnBinsWithin(kQuarterTurn);
  EXPECT_EQ(quarter, 0xF00Fu);
  for (int d = -8; d <= 8; ++d) {
    const int rotation = (d + 32) % 32;
    const int bin = rotation / 2;
    const int beside = rotation % 2 == 1 ? (bin + 1) % kBins : (bin + kBins - 1) % kBins;
    EXPECT_TRUE((quarter >> bin & 1) != 0 || (quarter >> beside & 1) != 0) << "rotation " << d;
  }
  EXPECT_EQ(TriangleIndex::TurnBinsWithin(2 * kQuarterTurn), 0xFFFFu);
}

// However the entries arrived (built at once, filed into the recent lists, merged
// from filed and unfiled ones, merged by a long run of additions), a read gives the
// same lists; and a read while additions wait unfiled is refused, not answered short.
TEST(GalleryIndexTest, AdditionsFiledOrMergedReadAsIfBuiltAtOnce) {
  constexpr std::uint32_t kViews = 900;
  std::vector<std::vector<std::uint32_t>> postings(kViews);
  for (std::uint32_t v = 0; v < kViews; ++v) postings[v] = EnrolmentTriangles(bench::SyntheticView(83, v % 700, v / 700)).postings;
  auto postings_of = [&](TriangleIndex::Slot s) { return std::span<const std::uint32_t>(postings[s]); };
  auto add = [&](TriangleIndex& index, std::uint32_t first, std::uint32_t end) {
    for (std::uint32_t v = first; v < end; ++v) index.Add(v, postings[v]);
  };
  TriangleIndex built;
  built.Build(kViews, postings_of, 2);

  // A quarter filed, then more left unfiled: the read's merge takes both.
  TriangleIndex mixed;
  mixed.Build(600, postings_of, 2);
  add(mixed, 600, 700);
  mixed.FileAdditions();
  add(mixed, 700, kViews);
  std::vector<std::uint32_t> unused;
  std::vector<TriangleIndex::VoteList> unused_lists;
  EXPECT_THROW(
      mixed.VoteLists(TriangleQuery(bench::SyntheticView(83, 1, 1)), kViews, 0, kViews, unused, unused_lists),
      std::logic_error);
  mixed.MergeIfDue();

  // Few additions, filed only (no merge is due).
  TriangleIndex filed;
  filed.Build(880, postings_of, 1);
  add(filed, 880, kViews);
  filed.MergeIfDue();

  // From empty, one by one: merges come during the run, some filed lists remain.
  TriangleIndex one_by_one;
  add(one_by_one, 0, 500);
  one_by_one.FileAdditions();
  add(one_by_one, 500, kViews);
  one_by_one.FileAdditions();

  auto lists_of = [](const TriangleIndex& index, const TriangleQuery& query) {
    std::vector<std::uint32_t> recent;
    std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>> lists;
    std::vector<TriangleIndex::VoteList> voted;
    index.VoteLists(query, kViews, 0, kViews, recent, voted);
    for (const TriangleIndex::VoteList& list : voted) {
      lists.emplace_back(std::vector<std::uint32_t>(list.entries().begin(), list.entries().end()), list.weight());
    }
    // A bucket's table part and recent part may come as two lists: join them.
    std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>> joined;
    for (auto& list : lists) {
      if (!joined.empty() && joined.back().second == list.second && !list.first.empty() &&
          joined.back().first.back() < list.first.front()) {
        joined.back().first.insert(joined.back().first.end(), list.first.begin(), list.first.end());
      } else {
        joined.push_back(std::move(list));
      }
    }
    return joined;
  };
  for (const std::uint32_t finger : {3u, 650u, 699u}) {
    const TriangleQuery query(bench::SyntheticView(83, finger, 2));
    const auto expected = lists_of(built, query);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(lists_of(mixed, query), expected) << "finger " << finger;
    EXPECT_EQ(lists_of(filed, query), expected) << "finger " << finger;
    EXPECT_EQ(lists_of(one_by_one, query), expected) << "finger " << finger;
  }
  for (TriangleIndex::Slot slot : {0u, 650u, kViews - 1}) {
    EXPECT_EQ(mixed.entries_of(slot), built.entries_of(slot));
    EXPECT_EQ(one_by_one.entries_of(slot), built.entries_of(slot));
  }
}

}  // namespace
}  // namespace engine
