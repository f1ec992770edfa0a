#include "engine/gallery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/match_template.h"
#include "engine/matcher.h"
#include "engine/security_level.h"
#include "engine/testing/fixture_prints.h"
#include "engine/testing/moved_view.h"
#include "engine/testing/synthetic_templates.h"

namespace engine {
namespace {

constexpr std::uint64_t kPopulation = 20261215;

FingerView Enrolled(std::uint32_t finger) { return bench::SyntheticView(kPopulation, finger, 0); }
FingerView Probe(std::uint32_t finger) { return bench::SyntheticView(kPopulation, finger, 1); }

// Finger f enrolled under ID 1000 + f.
Gallery::ViewId IdOf(std::uint32_t finger) { return 1000 + finger; }

void Enrol(Gallery& gallery, std::uint32_t fingers) {
  for (std::uint32_t f = 0; f < fingers; ++f) gallery.Add(IdOf(f), Enrolled(f));
}

// Both galleries find the same view with the same score for the probe, or neither
// finds one.
void ExpectSameHit(const Gallery& a, const Gallery& b, const FingerView& probe, std::uint32_t finger) {
  const std::optional<Gallery::Hit> hit_a = a.Search(probe, 1e-6f);
  const std::optional<Gallery::Hit> hit_b = b.Search(probe, 1e-6f);
  ASSERT_EQ(hit_a.has_value(), hit_b.has_value()) << "finger " << finger;
  if (hit_a) {
    EXPECT_EQ(hit_a->id, hit_b->id) << "finger " << finger;
    EXPECT_EQ(hit_a->score, hit_b->score) << "finger " << finger;
  }
}

// The candidate stage from the first view on, each of its cuts taking a part of
// the small galleries of these tests.
GalleryOptions Indexed(std::size_t candidates) {
  GalleryOptions options;
  options.exhaustive_below = 0;
  options.first_look = 2 * candidates;
  options.candidates = candidates;
  return options;
}

GalleryOptions Exhaustive() {
  GalleryOptions options;
  options.exhaustive_below = SIZE_MAX;
  return options;
}

FingerView ReadFixture(const std::string& name) { return testing_support::ReadFixturePrint(name, "gallery"); }

TEST(GalleryTest, AddRemoveAndClearKeepOneViewPerId) {
  Gallery gallery;
  EXPECT_EQ(gallery.size(), 0u);
  EXPECT_FALSE(gallery.Search(Probe(0), 0.0f).has_value());

  Enrol(gallery, 3);
  EXPECT_EQ(gallery.size(), 3u);
  // Enrolling an ID again replaces its view: finger 2's probe now finds nothing under
  // its ID, finger 0's probe finds ID 1002.
  gallery.Add(IdOf(2), Enrolled(0));
  EXPECT_EQ(gallery.size(), 3u);
  std::optional<Gallery::Hit> hit = gallery.Search(Probe(2), 1e-6f);
  EXPECT_TRUE(!hit || hit->id != IdOf(2));

  gallery.Remove(IdOf(1));
  gallery.Remove(IdOf(1));
  gallery.Remove(77);  // never enrolled
  EXPECT_EQ(gallery.size(), 2u);

  gallery.Clear();
  EXPECT_EQ(gallery.size(), 0u);
  EXPECT_FALSE(gallery.Search(Probe(0), 0.0f).has_value());
  gallery.Add(5, Enrolled(0));
  EXPECT_EQ(gallery.size(), 1u);
}

// The same searches through the exhaustive path and through the candidate stage.
class GallerySearchTest : public testing::TestWithParam<bool> {
 protected:
  GalleryOptions Options() const { return GetParam() ? Indexed(20) : Exhaustive(); }
};

TEST_P(GallerySearchTest, FindsTheMateOfEverySyntheticProbe) {
  Gallery gallery(Options());
  Enrol(gallery, 30);
  for (std::uint32_t f = 0; f < 30; f += 6) {
    std::optional<Gallery::Hit> hit = gallery.Search(Probe(f), 1e-6f);
    ASSERT_TRUE(hit.has_value()) << "finger " << f;
    EXPECT_EQ(hit->id, IdOf(f));
    EXPECT_GT(hit->score, 0.0f);
  }
}

TEST_P(GallerySearchTest, FindsARealMateAmongSyntheticViews) {
  Gallery gallery(Options());
  Enrol(gallery, 30);
  gallery.Add(1, ReadFixture("fvc2002db2b_101_1"));
  gallery.Add(2, ReadFixture("fvc2002db1b_102_1"));
  std::optional<Gallery::Hit> hit = gallery.Search(ReadFixture("fvc2002db2b_101_2"), 1e-6f);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->id, 1u);
  hit = gallery.Search(ReadFixture("fvc2002db1b_102_3"), 1e-6f);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->id, 2u);
}

TEST_P(GallerySearchTest, MinScoreIsAFloorOnTheAnswer) {
  Gallery gallery(Options());
  Enrol(gallery, 30);
  const FingerView probe = Probe(4);
  std::optional<Gallery::Hit> best = gallery.Search(probe, 0.0f);
  ASSERT_TRUE(best.has_value());
  ASSERT_EQ(best->id, IdOf(4));
  // The floor is inclusive, and the score is the matcher's own for the pair.
  std::optional<Gallery::Hit> at_floor = gallery.Search(probe, best->score);
  ASSERT_TRUE(at_floor.has_value());
  EXPECT_EQ(at_floor->id, IdOf(4));
  EXPECT_FLOAT_EQ(best->score, MatchScore(PrepareTemplate(probe), PrepareTemplate(Enrolled(4))));
  // Above the best score nothing qualifies.
  EXPECT_FALSE(gallery.Search(probe, std::nextafter(best->score, 1e30f)).has_value());
}

TEST_P(GallerySearchTest, RemovedViewsAreNeverReturned) {
  // Enough removals to trigger a compaction of the storage and the index.
  Gallery gallery(Options());
  constexpr std::uint32_t kFingers = 1100;
  Enrol(gallery, kFingers);
  for (std::uint32_t f = 0; f < kFingers; ++f) {
    if (f % 30 != 0) gallery.Remove(IdOf(f));
  }
  EXPECT_EQ(gallery.size(), (kFingers + 29) / 30);
  for (std::uint32_t f = 0; f < 300; f += 25) {
    std::optional<Gallery::Hit> hit = gallery.Search(Probe(f), 1e-6f);
    if (f % 30 == 0) {
      ASSERT_TRUE(hit.has_value()) << "finger " << f;
      EXPECT_EQ(hit->id, IdOf(f));
    } else if (hit) {
      EXPECT_EQ((hit->id - 1000) % 30, 0u) << "finger " << f << " was removed but found as " << hit->id;
    }
  }
  // Views enrolled after the compaction are found too.
  gallery.Add(9, Enrolled(1));
  std::optional<Gallery::Hit> hit = gallery.Search(Probe(1), 1e-6f);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->id, 9u);
}

INSTANTIATE_TEST_SUITE_P(Paths, GallerySearchTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "CandidateStage" : "Exhaustive";
                         });

TEST(GalleryTest, CandidateStageGivesTheExhaustiveAnswerForMates) {
  Gallery exhaustive(Exhaustive());
  Gallery indexed(Indexed(30));
  Enrol(exhaustive, 80);
  Enrol(indexed, 80);
  int mates_found = 0;
  for (std::uint32_t f = 0; f < 80; f += 10) {
    const FingerView probe = Probe(f);
    std::optional<Gallery::Hit> full = exhaustive.Search(probe, 1e-6f);
    std::optional<Gallery::Hit> fast = indexed.Search(probe, 1e-6f);
    if (!full || full->id != IdOf(f)) continue;
    ++mates_found;
    ASSERT_TRUE(fast.has_value()) << "finger " << f;
    EXPECT_EQ(fast->id, full->id);
    EXPECT_EQ(fast->score, full->score);
  }
  EXPECT_GE(mates_found, 7);  // of 8 probes; the rest are hard impressions
}

// Searches of `narrow` reach none of the mates of a few probes; searches of `wide`
// find each of them in a look that a first-look-only search does not take, with the
// matcher's score of the whole query and to the search's floor. An unknown finger
// stays unfound.
void ExpectOnlyALaterLookFindsTheMates(const GalleryOptions& narrow, const GalleryOptions& wide) {
  Gallery shallow(narrow);
  Gallery deep(wide);
  Enrol(shallow, 60);
  Enrol(deep, 60);
  for (std::uint32_t f : {3u, 17u, 42u}) {
    const FingerView probe = Probe(f);
    EXPECT_FALSE(shallow.Search(probe, 1e-6f).has_value()) << "finger " << f;
    EXPECT_FALSE(deep.Search(probe, 1e-6f, Gallery::Depth::kFirstLookOnly).has_value()) << "finger " << f;
    std::optional<Gallery::Hit> hit = deep.Search(probe, 1e-6f);
    ASSERT_TRUE(hit.has_value()) << "finger " << f;
    EXPECT_EQ(hit->id, IdOf(f));
    EXPECT_FLOAT_EQ(hit->score, MatchScore(PrepareTemplate(probe), PrepareTemplate(Enrolled(f))));
    EXPECT_FALSE(deep.Search(probe, std::nextafter(hit->score, 1e30f)).has_value());
  }
  EXPECT_FALSE(deep.Search(Probe(350), ThresholdForLevel(5)).has_value());  // a finger not enrolled
}

// Stages whose looks check no view at all.
GalleryOptions NoLook() {
  GalleryOptions options = Indexed(5);
  options.first_look = 0;
  options.deeper_look_most = 0;
  options.trimmed_look_most = 0;
  return options;
}

TEST(GalleryTest, ASearchWhoseFirstCandidatesReachNobodyLooksDeeper) {
  // A first look at no views at all: only a deeper look can find the mate.
  GalleryOptions deeper = NoLook();
  deeper.deeper_look_share = 1;
  deeper.deeper_look_most = SIZE_MAX;
  ExpectOnlyALaterLookFindsTheMates(NoLook(), deeper);
}

TEST(GalleryTest, ASearchThatStillFindsNobodyLooksWithTheQuerysMostTrustedMinutiae) {
  // No first or deeper look: only the trimmed look can find the mate.
  GalleryOptions trimmed = NoLook();
  trimmed.trimmed_look_share = 1;
  trimmed.trimmed_look_most = SIZE_MAX;
  ExpectOnlyALaterLookFindsTheMates(NoLook(), trimmed);
  // A share beyond the cap still looks, at the cap's number of views.
  GalleryOptions capped = trimmed;
  capped.trimmed_look_most = 30;
  ExpectOnlyALaterLookFindsTheMates(NoLook(), capped);
  // A query with no more minutiae than the trimmed look keeps has no trimmed look.
  Gallery trimming(trimmed);
  Enrol(trimming, 60);
  for (std::uint32_t f : {3u, 17u, 42u}) {
    FingerView few = Probe(f);
    ASSERT_GT(few.minutiae.size(), trimmed.trimmed_look_minutiae);
    few.minutiae.resize(trimmed.trimmed_look_minutiae);
    EXPECT_FALSE(trimming.Search(few, 1e-6f).has_value()) << "finger " << f;
  }
}

TEST(GalleryTest, ADeeperLookAlsoScoresTheNextCandidatesOfTheLookBefore) {
  // Finger 403's mate stands second by the pose check among the first look's 40 views,
  // just below the matcher's one place, but among the deeper look's 400 the chance
  // placements of other views put it far below the matcher's place there.
  constexpr std::uint32_t kFinger = 403;
  GalleryOptions options = Indexed(1);
  options.first_look = 40;
  options.deeper_look_share = 1;
  options.deeper_look_most = 400;
  options.trimmed_look_most = 0;
  Gallery gallery(options);
  Enrol(gallery, 2000);
  const FingerView probe = Probe(kFinger);
  const auto rank = [&](std::size_t checked) {
    const std::vector<Gallery::ViewId> by_pose = gallery.CandidateStages(probe, checked).by_pose;
    return std::find(by_pose.begin(), by_pose.end(), IdOf(kFinger)) - by_pose.begin();
  };
  ASSERT_EQ(rank(40), 1) << "the case shows nothing";
  ASSERT_GE(rank(400), 4) << "the case shows nothing";
  const float own_score = MatchScore(PrepareTemplate(probe), PrepareTemplate(Enrolled(kFinger)));
  EXPECT_FALSE(gallery.Search(probe, own_score, Gallery::Depth::kFirstLookOnly).has_value());
  std::optional<Gallery::Hit> hit = gallery.Search(probe, own_score);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->id, IdOf(kFinger));
}

// A quick look with the query's rare shapes answers as the first look would, for mates
// and for fingers nobody enrolled, and hands on to it what it does not answer.
TEST(GalleryTest, AQuickLookGivesTheAnswersOfTheLooksAfterIt) {
  GalleryOptions without = Indexed(8);
  without.quick_look_from = 0;
  GalleryOptions quick = without;
  quick.quick_look_from = 1;
  quick.quick_look_share = 200;  // buckets of at most 10 of the 2,000 views
  GalleryOptions finding_nothing = quick;
  finding_nothing.quick_look_candidates = 0;
  Gallery plain(without), quickly(quick), handing_on(finding_nothing);
  for (Gallery* gallery : {&plain, &quickly, &handing_on}) Enrol(*gallery, 2000);
  int mates_found = 0;
  for (std::uint32_t f = 0; f < 2000; f += 97) {
    const FingerView probe = Probe(f);
    for (const float min_score : {1e-6f, ThresholdForLevel(5)}) {
      const std::optional<Gallery::Hit> expected = plain.Search(probe, min_score);
      for (const Gallery* gallery : {&quickly, &handing_on}) {
        const std::optional<Gallery::Hit> hit = gallery->Search(probe, min_score);
        ASSERT_EQ(hit.has_value(), expected.has_value()) << "finger " << f << ", floor " << min_score;
        if (!hit) continue;
        EXPECT_EQ(hit->id, expected->id) << "finger " << f << ", floor " << min_score;
        EXPECT_EQ(hit->score, expected->score) << "finger " << f << ", floor " << min_score;
        mates_found += hit->id == IdOf(f) && gallery == &quickly ? 1 : 0;
      }
    }
  }
  EXPECT_GE(mates_found, 30);  // of 21 probes at two floors
  for (std::uint32_t f : {2100u, 2345u}) {  // fingers not enrolled
    EXPECT_FALSE(quickly.Search(Probe(f), ThresholdForLevel(5)).has_value()) << "finger " << f;
  }
}

// The query's minutiae within `radius_mm` of a point of it (the point's own included).
FingerView PartOf(const FingerView& query, float x_mm, float y_mm, float radius_mm) {
  FingerView part = query;
  part.minutiae.clear();
  for (const Minutia& m : query.minutiae) {
    if (std::hypot(m.x_mm - x_mm, m.y_mm - y_mm) <= radius_mm) part.minutiae.push_back(m);
  }
  return part;
}

TEST(GalleryTest, ManyMinutiaePairedByChanceDoNotOutrankAMate) {
  // A mate holding part of the query, and a view holding a smaller part of it among
  // many minutiae of no finger around it: that view's best placement pairs more
  // minutiae than the mate's, most of them by chance.
  const FingerView query = Probe(350);  // a finger not enrolled
  ASSERT_GE(query.minutiae.size(), 30u);
  float mean_x = 0, mean_y = 0;
  for (const Minutia& m : query.minutiae) mean_x += m.x_mm, mean_y += m.y_mm;
  mean_x /= static_cast<float>(query.minutiae.size()), mean_y /= static_cast<float>(query.minutiae.size());
  const Minutia& centre = *std::min_element(query.minutiae.begin(), query.minutiae.end(), [&](const Minutia& a, const Minutia& b) {
    return std::hypot(a.x_mm - mean_x, a.y_mm - mean_y) < std::hypot(b.x_mm - mean_x, b.y_mm - mean_y);
  });
  const FingerView mate = PartOf(query, centre.x_mm, centre.y_mm, 5.0f);
  // A point some 8 mm from the mate's centre.
  const Minutia& far = *std::min_element(query.minutiae.begin(), query.minutiae.end(), [&](const Minutia& a, const Minutia& b) {
    return std::abs(std::hypot(a.x_mm - centre.x_mm, a.y_mm - centre.y_mm) - 8.0f) <
           std::abs(std::hypot(b.x_mm - centre.x_mm, b.y_mm - centre.y_mm) - 8.0f);
  });
  FingerView crowded = PartOf(query, far.x_mm, far.y_mm, 4.5f);
  const std::size_t shared = crowded.minutiae.size();
  ASSERT_GE(mate.minutiae.size(), 8u);
  ASSERT_GE(shared, 6u);
  std::uint32_t seed = 12345;
  auto uniform = [&seed] { return static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f; };
  while (crowded.minutiae.size() < shared + 600) {
    const Minutia m{uniform() * query.width_mm, uniform() * query.height_mm, uniform() * 6.2831853f, 0, 0};
    if (std::hypot(m.x_mm - far.x_mm, m.y_mm - far.y_mm) > 6.0f) crowded.minutiae.push_back(m);
  }
  GalleryOptions options = Indexed(1);
  options.first_look = 400;
  Gallery gallery(options);
  Enrol(gallery, 300);  // other fingers, from which the chance share is learnt
  gallery.Add(1, mate);
  gallery.Add(2, crowded);
  const Gallery::StageOrder order = gallery.CandidateStages(query, 400);
  const auto rank = [&](Gallery::ViewId id) { return std::find(order.by_pose.begin(), order.by_pose.end(), id) - order.by_pose.begin(); };
  ASSERT_LT(rank(1), static_cast<std::ptrdiff_t>(order.by_pose.size()));
  ASSERT_LT(rank(2), static_cast<std::ptrdiff_t>(order.by_pose.size()));
  EXPECT_GT(order.agreement[rank(2)], order.agreement[rank(1)]) << "the crowded view pairs no more by chance: the case shows nothing";
  EXPECT_LT(rank(1), rank(2));
  EXPECT_EQ(gallery.Candidates(query).front(), 1u);
}

// Stage 1 ranks a view by its votes at the turns the matcher accepts (a quarter turn
// either way): an enrolled view turned 60 degrees stands first by votes, while its votes
// turned 150 degrees, which no comparison could accept, count for nothing.
TEST(GalleryTest, AViewStandsByItsVotesAtTheTurnsTheMatcherAccepts) {
  constexpr std::uint32_t kFinger = 7;
  Gallery gallery(Indexed(8));
  Enrol(gallery, 2000);
  const auto rank_by_votes = [&](float degrees) {
    const FingerView turned = testing_support::Moved(Enrolled(kFinger), degrees, 0, 0, 0, 0);
    const std::vector<Gallery::ViewId> by_votes = gallery.CandidateStages(turned, 250).by_votes;
    return std::find(by_votes.begin(), by_votes.end(), IdOf(kFinger)) - by_votes.begin();
  };
  EXPECT_EQ(rank_by_votes(60), 0);
  EXPECT_EQ(rank_by_votes(-60), 0);
  EXPECT_GT(rank_by_votes(150), 0);
}

TEST(GalleryTest, AddingManyAtOnceEqualsAddingOneByOne) {
  // A load adds the whole file at once and builds the index in one pass; it must give
  // the gallery one-by-one enrolment gives.
  constexpr std::uint32_t kFingers = 250;
  auto view_of = [](std::size_t i) {
    return Gallery::ViewToAdd{IdOf(static_cast<std::uint32_t>(i)), Enrolled(static_cast<std::uint32_t>(i)), {}};
  };
  Gallery one_by_one(Indexed(20));
  Gallery at_once(Indexed(20));
  for (std::size_t i = 0; i < kFingers; ++i) {
    const Gallery::ViewToAdd added = view_of(i);
    one_by_one.Add(added.id, added.view);
  }
  // The caller hears once when its views are all taken, and is not asked again.
  int taken_calls = 0;
  std::atomic<int> asked_after = 0;
  EXPECT_EQ(at_once.AddMany(
                kFingers,
                [&](std::size_t i) {
                  if (taken_calls > 0) ++asked_after;
                  return view_of(i);
                },
                [&] { ++taken_calls; }),
            kFingers);  // nothing given: all derived
  EXPECT_EQ(taken_calls, 1);
  EXPECT_EQ(asked_after.load(), 0);
  EXPECT_EQ(at_once.size(), one_by_one.size());
  for (std::uint32_t f = 0; f < kFingers; f += 31) {
    const FingerView probe = Probe(f);
    EXPECT_EQ(at_once.Candidates(probe), one_by_one.Candidates(probe)) << "finger " << f;
    ASSERT_NO_FATAL_FAILURE(ExpectSameHit(at_once, one_by_one, probe, f));
  }
  // An ID that comes again replaces its view, as Add does.
  at_once.AddMany(1, [](std::size_t) { return Gallery::ViewToAdd{IdOf(3), Enrolled(kFingers + 1), {}}; });
  EXPECT_EQ(at_once.size(), kFingers);
  std::optional<Gallery::Hit> replaced = at_once.Search(Probe(3), ThresholdForLevel(1));
  EXPECT_TRUE(!replaced || replaced->id != IdOf(3));
  std::optional<Gallery::Hit> moved = at_once.Search(Probe(kFingers + 1), 1e-6f);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->id, IdOf(3));
  // So does one that comes again within one call to an empty gallery, after the IDs
  // stopped growing.
  Gallery fresh(Indexed(20));
  const std::uint32_t ids[] = {1, 5, 6, 6, 2};
  const std::uint32_t fingers[] = {1, 5, 7, 4, 3};
  fresh.AddMany(5, [&](std::size_t i) { return Gallery::ViewToAdd{IdOf(ids[i]), Enrolled(fingers[i]), {}}; });
  EXPECT_EQ(fresh.size(), 4u);
  std::optional<Gallery::Hit> kept = fresh.Search(Probe(4), 1e-6f);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->id, IdOf(6));
  // The replaced view matches nothing, even at the loosest level (another finger's
  // view may still score a little above 0 by chance).
  std::optional<Gallery::Hit> dropped = fresh.Search(Probe(7), ThresholdForLevel(1));
  EXPECT_TRUE(!dropped || dropped->id != IdOf(6));
}

TEST(GalleryTest, TrianglesKeptEarlierServeALoadAsDerivedOnesWould) {
  // A load takes the triangles a file kept for its views instead of deriving them: the
  // gallery must come out the same, and triangles that cannot be the view's own (cut,
  // pointing past its minutiae, or another view's) must be derived instead.
  constexpr std::uint32_t kFingers = 250;
  Gallery derived(Indexed(20));
  derived.AddMany(kFingers, [](std::size_t i) {
    return Gallery::ViewToAdd{IdOf(static_cast<std::uint32_t>(i)), Enrolled(static_cast<std::uint32_t>(i)), {}};
  });
  std::vector<std::string> kept;
  for (std::uint32_t f = 0; f < kFingers; ++f) kept.push_back(derived.TrianglesBlob(IdOf(f)).value());
  ASSERT_FALSE(kept[0].empty());

  std::string cut = kept[5].substr(0, kept[5].size() - 1);
  std::string past_the_minutiae = kept[6];
  past_the_minutiae[3] = static_cast<char>(0xFF);
  std::string no_direction = kept[7];
  no_direction[6] = static_cast<char>(32);  // direction codes run to 31
  struct Case {
    const char* what;
    std::function<std::string_view(std::uint32_t)> triangles_of;
    std::size_t expect_derived;
  };
  const Case cases[] = {
      {"as kept", [&](std::uint32_t f) -> std::string_view { return kept[f]; }, 0},
      {"three spoiled",
       [&](std::uint32_t f) -> std::string_view {
         return std::string_view(f == 5 ? cut : f == 6 ? past_the_minutiae : f == 7 ? no_direction : kept[f]);
       },
       3},
      {"some missing", [&](std::uint32_t f) -> std::string_view { return f % 3 == 0 ? std::string_view() : std::string_view(kept[f]); }, 84},
      // Each view given its neighbour's triangles: a sample tells, and all are derived.
      {"shifted", [&](std::uint32_t f) -> std::string_view { return kept[(f + 1) % kFingers]; }, kFingers},
  };
  for (const Case& c : cases) {
    Gallery loaded(Indexed(20));
    EXPECT_EQ(loaded.AddMany(kFingers,
                             [&](std::size_t i) {
                               const auto f = static_cast<std::uint32_t>(i);
                               return Gallery::ViewToAdd{IdOf(f), Enrolled(f), c.triangles_of(f)};
                             }),
              c.expect_derived)
        << c.what;
    for (std::uint32_t f = 0; f < kFingers; f += 17) {
      EXPECT_EQ(loaded.TrianglesBlob(IdOf(f)), kept[f]) << c.what << ", finger " << f;
      EXPECT_EQ(loaded.Candidates(Probe(f)), derived.Candidates(Probe(f))) << c.what << ", finger " << f;
    }
  }

  GalleryOptions without = Indexed(20);
  without.keep_triangles = false;
  Gallery keeps_none(without);
  keeps_none.Add(IdOf(1), Enrolled(1));
  EXPECT_FALSE(keeps_none.TrianglesBlob(IdOf(1)).has_value());
  EXPECT_FALSE(derived.TrianglesBlob(IdOf(kFingers + 7)).has_value());
}

TEST(GalleryTest, EnrolmentsDerivedBehindTheCallGiveTheGalleryOfEnrolmentsInTurn) {
  // Add may return before its view is derived; whatever the caller does next must see
  // the gallery it would have seen had each Add done all its work, in order: a view
  // replaced, removed, searched for or counted right after its Add, and a small
  // gallery that becomes indexed while views are behind.
  GalleryOptions in_turn_options;
  in_turn_options.derive_on_worker = false;
  in_turn_options.exhaustive_below = 40;
  GalleryOptions behind_options = in_turn_options;
  behind_options.derive_on_worker = true;
  Gallery in_turn(in_turn_options), behind(behind_options);
  const auto both = [&](const auto& step) {
    step(in_turn);
    step(behind);
  };
  const auto expect_alike = [&](std::uint32_t finger) {
    EXPECT_EQ(behind.size(), in_turn.size()) << finger;
    EXPECT_EQ(behind.Candidates(Probe(finger)), in_turn.Candidates(Probe(finger))) << finger;
    ASSERT_NO_FATAL_FAILURE(ExpectSameHit(behind, in_turn, Probe(finger), finger));
    EXPECT_EQ(behind.TrianglesBlob(IdOf(finger)), in_turn.TrianglesBlob(IdOf(finger))) << finger;
  };
  for (std::uint32_t f = 0; f < 300; ++f) {
    both([&](Gallery& g) { g.Add(IdOf(f), Enrolled(f)); });
    if (f % 50 == 7) expect_alike(f);
    if (f % 40 == 11) both([&](Gallery& g) { g.Remove(IdOf(f - 3)); });
    if (f % 60 == 13) both([&](Gallery& g) { g.Add(IdOf(f - 5), Enrolled(f + 1000)); });  // replaced
  }
  for (std::uint32_t f : {0u, 8u, 10u, 131u, 295u, 299u}) expect_alike(f);
  both([](Gallery& g) {
    g.Add(IdOf(7000), Enrolled(7000));
    g.Clear();
  });
  EXPECT_EQ(behind.size(), 0u);
}

TEST(GalleryTest, KeptTemplatesNeverChangeAnAnswerAndStayInTheirBudget) {
  GalleryOptions keeping = Indexed(20);
  GalleryOptions none = Indexed(20);
  none.prepared_bytes = 0;
  GalleryOptions small = Indexed(20);
  small.prepared_bytes = 40'000;  // a few templates
  Gallery keeps(keeping), keeps_none(none), keeps_few(small);
  for (Gallery* g : {&keeps, &keeps_none, &keeps_few}) Enrol(*g, 60);
  for (int round = 0; round < 2; ++round) {  // the second round finds the templates kept
    for (std::uint32_t f = 0; f < 60; f += 7) {
      std::optional<Gallery::Hit> a = keeps.Search(Probe(f), 0.0f);
      std::optional<Gallery::Hit> b = keeps_none.Search(Probe(f), 0.0f);
      std::optional<Gallery::Hit> c = keeps_few.Search(Probe(f), 0.0f);
      ASSERT_TRUE(a && b && c) << "finger " << f;
      EXPECT_EQ(a->id, b->id);
      EXPECT_EQ(a->score, b->score);
      EXPECT_EQ(a->id, c->id);
      EXPECT_EQ(a->score, c->score);
    }
  }
  EXPECT_GT(keeps.PreparedBytes(), 0u);
  EXPECT_EQ(keeps_none.PreparedBytes(), 0u);
  EXPECT_GT(keeps_few.PreparedBytes(), 0u);
  EXPECT_LE(keeps_few.PreparedBytes(), small.prepared_bytes);
  // Removed views give their templates back.
  for (std::uint32_t f = 0; f < 60; ++f) keeps.Remove(IdOf(f));
  EXPECT_EQ(keeps.PreparedBytes(), 0u);
}

TEST(GalleryTest, TrianglesDerivedAgainGiveTheAnswersOfKeptOnes) {
  // Without kept triangles the pose check derives them again from the stored view;
  // the stages must pass on the same views in the same order, with the same figures.
  GalleryOptions keeping = Indexed(20);
  GalleryOptions deriving = Indexed(20);
  deriving.keep_triangles = false;
  Gallery keeps(keeping), derives(deriving);
  for (Gallery* gallery : {&keeps, &derives}) {
    Enrol(*gallery, 150);
    for (std::uint32_t f = 0; f < 150; f += 9) gallery->Remove(IdOf(f));  // removal and its renumbering too
  }
  EXPECT_LT(derives.MemoryBytes(), keeps.MemoryBytes());
  for (std::uint32_t f = 1; f < 150; f += 13) {
    const FingerView probe = Probe(f);
    const Gallery::StageOrder kept = keeps.CandidateStages(probe, 40);
    const Gallery::StageOrder derived = derives.CandidateStages(probe, 40);
    EXPECT_EQ(derived.by_votes, kept.by_votes) << "finger " << f;
    EXPECT_EQ(derived.by_pose, kept.by_pose) << "finger " << f;
    EXPECT_EQ(derived.agreement, kept.agreement) << "finger " << f;
    ASSERT_NO_FATAL_FAILURE(ExpectSameHit(keeps, derives, probe, f));
  }
}

TEST(GalleryTest, SearchesAreRepeatable) {
  Gallery first(Indexed(25));
  Gallery second(Indexed(25));
  Enrol(first, 60);
  Enrol(second, 60);
  for (std::uint32_t f = 0; f < 60; f += 12) {
    const FingerView probe = bench::SyntheticView(kPopulation, f, 7);
    EXPECT_EQ(first.Candidates(probe), second.Candidates(probe));
    std::optional<Gallery::Hit> a = first.Search(probe, 0.0f);
    std::optional<Gallery::Hit> b = first.Search(probe, 0.0f);
    std::optional<Gallery::Hit> c = second.Search(probe, 0.0f);
    ASSERT_EQ(a.has_value(), b.has_value());
    ASSERT_EQ(a.has_value(), c.has_value());
    if (a) {
      EXPECT_EQ(a->id, b->id);
      EXPECT_EQ(a->score, b->score);
      EXPECT_EQ(a->id, c->id);
    }
  }
}

TEST(GalleryTest, StoredViewsScoreLikeTheOriginals) {
  // The compact storage must not move scores: a real view searched with itself gives
  // the matcher's score for the unpacked original.
  Gallery gallery;
  const FingerView view = ReadFixture("fvc2002db1b_102_1");
  const FingerView other = ReadFixture("fvc2002db1b_102_3");
  gallery.Add(3, view);
  std::optional<Gallery::Hit> hit = gallery.Search(other, 0.0f);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->score, MatchScore(PrepareTemplate(other), PrepareTemplate(view)));
}

TEST(GalleryTest, MemoryGrowsWithTheEnrolledViews) {
  Gallery gallery(Indexed(10));
  const std::size_t empty = gallery.MemoryBytes();
  Enrol(gallery, 50);
  EXPECT_GT(gallery.MemoryBytes(), empty + 50 * 8 * 15);  // at least the packed minutiae
  gallery.Clear();
  EXPECT_LE(gallery.MemoryBytes(), empty + 1024);
}

}  // namespace
}  // namespace engine
