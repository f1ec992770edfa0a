// Accuracy of the 1:1 matcher on the development sets and the calibration of its
// score (engine/matcher_calibration.h, docs/security-levels.md).
//
// 1. Leave one set out: the calibration's four constants are fitted on the other
//    five sets' impostors, and the sixth set is scored with them: EER, FNMR at each
//    level's threshold, measured false match rates at levels 1-3 against their
//    target. These are the figures to trust; the in-sample ones follow.
// 2. In sample: the constants fitted on all six sets (the ones to copy into
//    engine/matcher_calibration.cc), the figures per set beside the peer's, and the
//    calibration report per set and per minutiae-count band of the smaller print
//    (measured FMR at each level beside the model's prediction).
// 3. Unseen impostors: every print against every print mirrored left to right,
//    compared by no fit, with the model in use.
// 4. Stress: the queries perturbed (minutiae dropped or added, distortion, rotation,
//    crop, coordinates resampled as from another sensor) and how score and
//    calibration move.
// 5. With --fit-on=FOLDER (the same sets' records from another extractor, or as they
//    were before a change), the model is fitted on that folder's records and measures
//    these: section 1 again with each fold fitted on the other five sets there, and the
//    fit on all six there in place of the model in use.
// Usage: accuracy_bench <data folder> [--no-qualities] [--frame=WxH] [--best=N] [--types=F] [--fit-on=FOLDER]
//        e.g. .../fingerprints/dev
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/accuracy_data.h"
#include "engine/match_template.h"
#include "engine/matcher.h"
#include "engine/matcher_calibration.h"
#include "engine/matcher_stages.h"
#include "engine/score_statistics.h"
#include "engine/security_level.h"

namespace {

using engine::matching::CalibrationModel;
using engine::matching::Evidence;

struct PeerFigures {
  double eer, fnmr_1e3, fnmr_1e4;
};
// NIST Bozorth3 on these exact records, in percent.
const std::map<std::string, PeerFigures> kPeer = {
    {"fvc2002db1b", {4.2, 5.9, 5.9}},   {"fvc2002db2b", {0.0, 0.0, 0.0}},   {"fvc2002db3b", {3.2, 5.9, 5.9}},
    {"fvc2004db1b", {9.0, 23.8, 23.8}}, {"fvc2004db2b", {4.5, 9.5, 9.5}},   {"fvc2004db3b", {10.6, 20.2, 20.2}},
    {"pooled", {5.5, 19.1, 20.2}},
};

constexpr int kLevels = 5;  // levels reported (1..5)

// One comparison: which sets its prints come from, whether it is genuine, the
// smaller print's minutiae count, and the evidence of its best alignments.
struct Comparison {
  int set_a = 0, set_b = 0;
  bool genuine = false;
  bool listed = false;  // in the set's genuine or impostor list
  int smaller_count = 0;
  int alignments = 0;
  std::array<Evidence, engine::matching::kEvaluatedAlignments> evidence;
};

Comparison Compare(const engine::MatchTemplate& a, const engine::MatchTemplate& b) {
  Comparison c;
  c.alignments = engine::matching::Evaluate(a.parts(), b.parts(), c.evidence);
  c.smaller_count = static_cast<int>(std::min(a.minutia_count(), b.minutia_count()));
  return c;
}

// The best alignment's chance evidence, net of what its search cost beyond the
// first look's (the part of the multiplicity the model does not fit).
double ChanceEvidence(const Comparison& c, const CalibrationModel& model) {
  double best = 0;
  for (int k = 0; k < c.alignments; ++k) best = std::max(best, engine::matching::SearchedEvidence(c.evidence[k], model));
  return best;
}

float Score(const Comparison& c, const CalibrationModel& model) {
  return static_cast<float>(engine::matching::BestCalibrated(std::span(c.evidence).first(c.alignments), model).score);
}

// ---- Fitting the model on impostor comparisons ----

// The capture area for which the chance share the model expects equals the mean
// share the impostors show (bisection: the expected share grows with the area).
double FitCapture(const std::vector<const Comparison*>& impostors) {
  double low = 0.001, high = 10;
  for (int step = 0; step < 60; ++step) {
    const double mid = std::sqrt(low * high);
    double excess = 0;
    for (const Comparison* c : impostors) {
      const auto common = engine::matching::CommonAreaOf(c->evidence[0]);
      excess += common.share - (1 - std::exp(-mid * common.density));
    }
    (excess > 0 ? low : high) = mid;
  }
  return std::sqrt(low * high);
}

// Var(share) = chance_share x dispersion x (1 / count + 1 / saturation) for a scaled
// Poisson count: a straight line in 1 / count over groups of impostors of like common
// count, whose slope is the dispersion and whose intercept is the dispersion over the
// saturation.
void FitSpread(const std::vector<const Comparison*>& impostors, CalibrationModel& model) {
  struct Item {
    double count, residual, chance;
  };
  std::vector<Item> items;
  for (const Comparison* c : impostors) {
    const auto common = engine::matching::CommonAreaOf(c->evidence[0]);
    const double chance = 1 - std::exp(-model.capture_mm2 * common.density);
    items.push_back({common.count, common.share - chance, chance});
  }
  std::sort(items.begin(), items.end(), [](const Item& l, const Item& r) { return l.count < r.count; });
  constexpr int kGroups = 10;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int g = 0; g < kGroups; ++g) {
    const std::size_t begin = g * items.size() / kGroups, end = (g + 1) * items.size() / kGroups;
    double count = 0, mean = 0, chance = 0;
    for (std::size_t i = begin; i < end; ++i) count += items[i].count, mean += items[i].residual, chance += items[i].chance;
    const double n = static_cast<double>(end - begin);
    count /= n, mean /= n, chance /= n;
    double variance = 0;
    for (std::size_t i = begin; i < end; ++i) variance += (items[i].residual - mean) * (items[i].residual - mean);
    variance /= n;
    const double x = 1 / count, y = variance / chance;
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double slope = (kGroups * sxy - sx * sy) / (kGroups * sxx - sx * sx);
  const double intercept = (sy - slope * sx) / kGroups;
  model.dispersion = slope;
  model.saturation = intercept > 0 ? slope / intercept : INFINITY;
}

// The impostor scores the fit matches to the model's rates: deep enough to be in the
// tail, shallow enough to hold hundreds (3e-2) to a dozen (1e-3) comparisons of the
// ~15,000 impostors of five sets. The multiplicity is anchored at 1e-2.
constexpr double kAnchorRate = 1e-2;
constexpr double kTailRates[] = {3e-2, 2e-2, 1e-2, 5e-3, 3e-3, 2e-3, 1e-3};

// The dispersion sets how fast the model's tail falls; a false match lives in the
// tail, so it is taken from there rather than from the variance: the one for which
// the impostor scores at the tail's rates fall one unit per decade of rate, as the
// model says they must (least squares over the seven rates: the gap between 1e-2 and
// 1e-3 alone rests on a dozen impostors at 1e-3, and moved the dispersion from fold to
// fold). Then the alignments' multiplicity puts the impostor at rate 1e-2 at score 2.
void FitTail(const std::vector<const Comparison*>& impostors, CalibrationModel& model) {
  double best_misfit = 1e9;
  std::vector<double> evidence;
  for (double dispersion = 0.05; dispersion < 1; dispersion *= 1.05) {
    CalibrationModel trial = model;
    trial.dispersion = dispersion;
    evidence.clear();
    for (const Comparison* c : impostors) evidence.push_back(ChanceEvidence(*c, trial));
    std::sort(evidence.begin(), evidence.end(), std::greater<double>());
    auto at_rate = [&](double rate) { return evidence[static_cast<std::size_t>(rate * static_cast<double>(evidence.size()))]; };
    const double anchor = at_rate(kAnchorRate);
    double misfit = 0;
    for (double rate : kTailRates) {
      const double off = at_rate(rate) - anchor - std::log10(kAnchorRate / rate);
      misfit += off * off;
    }
    if (misfit < best_misfit) {
      best_misfit = misfit;
      model.dispersion = dispersion;
      model.log10_alignments = anchor + std::log10(kAnchorRate);
    }
  }
}

// The capture area is held at a round value, as the saturation is. Chosen from 0.05,
// 0.1 and 0.2 mm^2 by the equal error rate on the training sets' own pairs (each
// calibrated as below), it followed the extractor: the dev records' sets chose 0.05,
// the same images' records from the bench's own extractor 0.2 (bench/extractor), and
// either choice cost the other family 0.5 points of equal error rate or more, while
// 0.1 came within 0.2 points of the best in both (docs/security-levels.md). The
// saturation, chosen by the same rate from 10 to 80, went to 20-40 in most folds but
// to 10 or 80 in others, and the rate cannot see what it sets, how the chance spread
// narrows with the count, which decides the rates of prints of few minutiae. The
// moment estimates are printed beside.
constexpr double kCapture = 0.1;
constexpr double kSaturation = 30;

CalibrationModel Fit(const std::vector<const Comparison*>& impostors, CalibrationModel* moments = nullptr) {
  if (moments) {
    moments->capture_mm2 = FitCapture(impostors);
    FitSpread(impostors, *moments);
  }
  CalibrationModel model{kCapture, kSaturation, 0, 0};
  FitTail(impostors, model);
  return model;
}

// ---- Reports ----

struct Rates {
  std::vector<float> genuine, impostor;
};

void Append(Rates& into, const Rates& from) {
  into.genuine.insert(into.genuine.end(), from.genuine.begin(), from.genuine.end());
  into.impostor.insert(into.impostor.end(), from.impostor.begin(), from.impostor.end());
}

double FmrAtLevel(const std::vector<float>& impostor, int level) {
  const float threshold = engine::ThresholdForLevel(level);
  const auto above = std::count_if(impostor.begin(), impostor.end(), [threshold](float s) { return s >= threshold; });
  return impostor.empty() ? 0 : static_cast<double>(above) / static_cast<double>(impostor.size());
}

double FnmrAtLevel(const std::vector<float>& genuine, int level) {
  const float threshold = engine::ThresholdForLevel(level);
  const auto below = std::count_if(genuine.begin(), genuine.end(), [threshold](float s) { return s < threshold; });
  return genuine.empty() ? 0 : 100.0 * static_cast<double>(below) / static_cast<double>(genuine.size());
}

void PrintRatesHeader() {
  std::printf("%-12s %5s %6s  %5s  %-29s  %s\n", "", "gen", "imp", "EER%", "FNMR% at levels 1..5",
              "measured FMR at levels 1..3 (targets 1e-2, 1e-3, 1e-4)");
}

void PrintRates(const std::string& name, const Rates& r, bool with_peer) {
  std::printf("%-12s %5zu %6zu  %5.2f ", name.c_str(), r.genuine.size(), r.impostor.size(),
              engine::EqualErrorRatePercent(r.genuine, r.impostor));
  for (int level = 1; level <= kLevels; ++level) std::printf(" %5.1f", FnmrAtLevel(r.genuine, level));
  std::printf("  ");
  for (int level = 1; level <= 3; ++level) std::printf(" %8.1e", FmrAtLevel(r.impostor, level));
  if (with_peer) {
    const auto peer = kPeer.find(name);
    if (peer != kPeer.end()) std::printf("   | peer EER %.1f", peer->second.eer);
  }
  std::printf("\n");
}

void PrintReportHeader() {
  std::printf("%-14s %6s  %-44s  %s\n", "group", "imp", "measured FMR at levels 1..4",
              "model: expected false matches at levels 1..4");
}

void PrintModel(const char* name, const CalibrationModel& m) {
  std::printf("%-12s capture %.3f mm^2, saturation %.1f, dispersion %.3f, log10 alignments %.3f\n", name,
              m.capture_mm2, m.saturation, m.dispersion, m.log10_alignments);
}

const char* BandName(int band) { return band == 0 ? "<20" : band == 1 ? "20-40" : ">40"; }
int BandOf(const Comparison& c) { return c.smaller_count < 20 ? 0 : c.smaller_count <= 40 ? 1 : 2; }

// ---- Perturbed queries ----

constexpr int kResampled = 5;

engine::FingerView Perturbed(const engine::FingerView& view, int kind, std::mt19937& random) {
  engine::FingerView out = view;
  std::uniform_real_distribution<float> unit(0, 1);
  auto& ms = out.minutiae;
  float x0 = 1e9f, x1 = -1e9f, y0 = 1e9f, y1 = -1e9f;
  for (const auto& m : ms) x0 = std::min(x0, m.x_mm), x1 = std::max(x1, m.x_mm), y0 = std::min(y0, m.y_mm), y1 = std::max(y1, m.y_mm);
  const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  switch (kind) {
    case 0:  // drop 30 %
      std::erase_if(ms, [&](const engine::Minutia&) { return unit(random) < 0.3f; });
      break;
    case 1: {  // add 30 % spurious minutiae anywhere in the box, of a low quality where the record has qualities
      const std::size_t extra = ms.size() * 3 / 10;
      const bool qualities = std::any_of(ms.begin(), ms.end(), [](const engine::Minutia& m) { return m.quality != 0; });
      for (std::size_t i = 0; i < extra; ++i) {
        ms.push_back({x0 + unit(random) * (x1 - x0), y0 + unit(random) * (y1 - y0),
                      unit(random) * engine::geometry::kTwoPi, 0, static_cast<std::uint8_t>(qualities ? 20 : 0)});
      }
      break;
    }
    case 2:  // elastic distortion: a smooth displacement of up to ~0.5 mm
      for (auto& m : ms) {
        const float dx = m.x_mm - cx, dy = m.y_mm - cy;
        m.x_mm += 0.004f * dx * std::abs(dy);
        m.y_mm += 0.004f * dy * std::abs(dx);
      }
      break;
    case 3:  // rotation by 30 degrees
      for (auto& m : ms) {
        const float a = engine::geometry::kPi / 6, dx = m.x_mm - cx, dy = -(m.y_mm - cy);
        m.x_mm = cx + dx * std::cos(a) - dy * std::sin(a);
        m.y_mm = cy - (dx * std::sin(a) + dy * std::cos(a));
        m.angle_rad = engine::geometry::WrapAngle(m.angle_rad + a);
      }
      break;
    case 4:  // crop: the upper half only
      std::erase_if(ms, [cy](const engine::Minutia& m) { return m.y_mm > cy; });
      break;
    case kResampled:  // resampled as by a smaller sensor of other aspect: x 0.77, y 1.07
      for (auto& m : ms) m.x_mm *= 0.77f, m.y_mm *= 1.07f;
      break;
    case 6:  // every quality set to 5
      for (auto& m : ms) m.quality = 5;
      break;
    case 7:  // no qualities
      for (auto& m : ms) m.quality = 0;
      break;
  }
  return out;
}

const char* kPerturbations[] = {"drop 30%",          "add 30%",          "distortion",       "rotation 30 deg",
                                "crop half",         "resample both", "qualities all 5", "qualities all 0"};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <data folder> %s [--fit-on=FOLDER]\n", argv[0], bench::kRecordChangeOptions);
    return 2;
  }
  std::vector<bench::DevSet> sets = bench::LoadDevSets(argv[1]);
  std::optional<bench::RecordChange> change;
  std::optional<std::vector<bench::DevSet>> fit_sets;  // --fit-on: the records the model is fitted on
  try {
    for (int i = 2; i < argc; ++i) {
      const std::string_view option = argv[i];
      if (option.starts_with("--fit-on=")) {
        fit_sets = bench::LoadDevSets(std::string(option.substr(9)));
        const bool same_sets = std::equal(fit_sets->begin(), fit_sets->end(), sets.begin(), sets.end(),
                                          [](const bench::DevSet& a, const bench::DevSet& b) {
                                            return a.name == b.name && a.genuine == b.genuine && a.impostor == b.impostor;
                                          });
        if (!same_sets) throw std::invalid_argument("--fit-on needs the same sets with the same pair lists");
      } else if (std::optional<bench::RecordChange> parsed =
                     bench::ParseRecordChange(argv[i], change.value_or(bench::RecordChange{}))) {
        change = parsed;
      } else {
        throw std::invalid_argument(std::string("unknown option ") + argv[i]);
      }
    }
  } catch (const std::invalid_argument& bad) {
    std::fprintf(stderr, "%s\n", bad.what());
    return 2;
  }
  const std::vector<bench::DevSet> as_given = fit_sets ? *fit_sets : sets;
  if (change) bench::ApplyRecordChange(*change, sets);
  const int set_count = static_cast<int>(sets.size());
  auto templates_of = [](const std::vector<bench::DevSet>& of) {
    std::vector<std::vector<engine::MatchTemplate>> templates;
    for (const bench::DevSet& set : of) {
      templates.emplace_back();
      for (const bench::DevRecord& record : set.records) templates.back().push_back(engine::PrepareTemplate(record.view));
    }
    return templates;
  };
  const std::vector<std::vector<engine::MatchTemplate>> templates = templates_of(sets);

  // Every comparison once: the listed genuine and impostor pairs of each set, and
  // every cross-finger pair within and across sets for the calibration.
  auto comparisons_of = [&](const std::vector<std::vector<engine::MatchTemplate>>& templates) {
    std::vector<Comparison> comparisons;
    for (int s = 0; s < set_count; ++s) {
      for (const auto& [a, b] : sets[s].genuine) {
        Comparison c = Compare(templates[s][a], templates[s][b]);
        c.set_a = c.set_b = s, c.genuine = true, c.listed = true;
        comparisons.push_back(c);
      }
      for (const auto& [a, b] : sets[s].impostor) {
        Comparison c = Compare(templates[s][a], templates[s][b]);
        c.set_a = c.set_b = s, c.listed = true;
        comparisons.push_back(c);
      }
    }
    for (int s = 0; s < set_count; ++s) {
      for (int t = s + 1; t < set_count; ++t) {
        for (std::size_t i = 0; i < templates[s].size(); ++i) {
          for (std::size_t j = 0; j < templates[t].size(); ++j) {
            Comparison c = Compare(templates[s][i], templates[t][j]);
            c.set_a = s, c.set_b = t;
            comparisons.push_back(c);
          }
        }
      }
    }
    return comparisons;
  };
  const std::vector<Comparison> comparisons = comparisons_of(templates);
  // The records the model is fitted on, when these are not they: the records as given
  // (the model in use is fitted on them), or those of --fit-on.
  const bool fitted_elsewhere = change || fit_sets;
  const std::vector<Comparison> given_comparisons =
      fitted_elsewhere ? comparisons_of(templates_of(as_given)) : std::vector<Comparison>();
  // The training comparisons of a fold: every impostor of the sets but one (none
  // left out for -1).
  auto impostors_in = [&](const std::vector<Comparison>& pool, int left_out) {
    std::vector<const Comparison*> out;
    for (const Comparison& c : pool) {
      if (!c.genuine && c.set_a != left_out && c.set_b != left_out) out.push_back(&c);
    }
    return out;
  };
  auto fit_without = [&](int left_out, CalibrationModel* moments = nullptr) {
    return Fit(impostors_in(comparisons, left_out), moments);
  };
  // A set's own figures: its genuine list, and as impostors its own list plus every
  // comparison of its prints with the other sets' (none of them seen by its fit).
  auto rates_of = [&](int set, const CalibrationModel& model) {
    Rates r;
    for (const Comparison& c : comparisons) {
      if (c.set_a != set && c.set_b != set) continue;
      (c.genuine ? r.genuine : r.impostor).push_back(Score(c, model));
    }
    return r;
  };
  // A set's listed pairs only: its genuine and impostor lists.
  auto listed_rates_of = [&](int set, const CalibrationModel& model) {
    Rates r;
    for (const Comparison& c : comparisons) {
      if (c.listed && c.set_a == set) (c.genuine ? r.genuine : r.impostor).push_back(Score(c, model));
    }
    return r;
  };

  std::printf("== Leave one set out: fitted on the other five sets, measured on the sixth ==\n");
  Rates pooled_out, pooled_all_out;
  std::vector<CalibrationModel> fold_models;
  PrintRatesHeader();
  for (int s = 0; s < set_count; ++s) {
    const CalibrationModel model = fit_without(s);
    fold_models.push_back(model);
    const Rates r = rates_of(s, model);
    PrintRates(sets[s].name, r, false);
    Append(pooled_all_out, r);
    Append(pooled_out, listed_rates_of(s, model));
  }
  std::printf("(pooled below: each set's listed pairs scored by the fold that left it out)\n");
  PrintRates("pooled", pooled_out, false);
  // Free of any threshold: the rate of genuine pairs below the score that the given
  // share of the sets' impostors (3,072 a set, each scored by its own fold) reach.
  std::vector<float> ranked = pooled_all_out.impostor;
  std::sort(ranked.begin(), ranked.end(), std::greater<>());
  std::printf("FNMR at measured FMR (%zu impostors):", ranked.size());
  for (const double fmr : {1e-2, 1e-3}) {
    const float threshold = ranked[static_cast<std::size_t>(fmr * static_cast<double>(ranked.size()))];
    const auto below = std::count_if(pooled_all_out.genuine.begin(), pooled_all_out.genuine.end(),
                                     [threshold](float g) { return g <= threshold; });
    std::printf("  %.0e: %.1f%%", fmr, 100.0 * static_cast<double>(below) / static_cast<double>(pooled_all_out.genuine.size()));
  }
  std::printf("\n");
  for (int s = 0; s < set_count; ++s) PrintModel(sets[s].name.c_str(), fold_models[s]);

  if (fitted_elsewhere) {
    // What a gallery meets with another extractor's records: one model, fitted on the
    // records as given (or another extractor's), scoring prints changed (without
    // qualities, resized, typed) or made by another extractor. Fitted on the other
    // five sets there, measured on the sixth here.
    std::printf("\n== Leave one set out: fitted on the other five sets %s, measured on the sixth %s ==\n",
                fit_sets ? "of --fit-on" : "as given", change ? "as changed" : "here");
    PrintRatesHeader();
    Rates pooled_across;
    for (int s = 0; s < set_count; ++s) {
      const CalibrationModel model = Fit(impostors_in(given_comparisons, s));
      PrintRates(sets[s].name, rates_of(s, model), false);
      Append(pooled_across, listed_rates_of(s, model));
    }
    PrintRates("pooled", pooled_across, false);
  }

  CalibrationModel moments{};
  const CalibrationModel all = fit_without(-1, &moments);
  std::printf("\n== In sample: fitted on all six sets ==\n");
  PrintModel("fitted", all);
  std::printf("(moment estimates: capture %.3f mm^2, saturation %.1f, dispersion %.3f)\n", moments.capture_mm2,
              moments.saturation, moments.dispersion);
  // With --fit-on, the model fitted on all six sets there stands for the one in use.
  const CalibrationModel used =
      fit_sets ? Fit(impostors_in(given_comparisons, -1)) : engine::matching::kCalibration;
  const char* used_name = fit_sets ? "model of --fit-on" : "model in use";
  PrintModel(fit_sets ? "of --fit-on" : "in use", used);
  PrintRatesHeader();
  Rates pooled_listed;
  for (int s = 0; s < set_count; ++s) {
    const Rates listed = listed_rates_of(s, used);
    PrintRates(sets[s].name, listed, true);
    Append(pooled_listed, listed);
  }
  PrintRates("pooled", pooled_listed, true);

  std::printf("\n== Calibration report (%s): impostors of every cross-finger pair, within and across sets ==\n", used_name);
  PrintReportHeader();
  // Measured against expected false matches of the impostors of `pool` in a group.
  auto report = [&](const std::vector<Comparison>& pool, const std::string& name,
                    const std::function<bool(const Comparison&)>& in_group) {
    std::vector<float> impostor;
    for (const Comparison& c : pool) {
      if (!c.genuine && in_group(c)) impostor.push_back(Score(c, used));
    }
    std::printf("%-14s %6zu ", name.c_str(), impostor.size());
    for (int level = 1; level <= 4; ++level) {
      const double fmr = FmrAtLevel(impostor, level);
      std::printf(" %8.1e (%3.0f)", fmr, fmr * static_cast<double>(impostor.size()));
    }
    std::printf("  ");
    for (int level = 1; level <= 4; ++level) std::printf(" %6.2f", static_cast<double>(impostor.size()) * std::pow(10.0, -(level + 1)));
    std::printf("\n");
  };
  for (int s = 0; s < set_count; ++s) {
    report(comparisons, sets[s].name, [s](const Comparison& c) { return c.set_a == s && c.set_b == s; });
  }
  report(comparisons, "across sets", [](const Comparison& c) { return c.set_a != c.set_b; });
  // By minutiae-count band of the smaller print, then all.
  auto report_bands = [&](const std::vector<Comparison>& pool) {
    for (int band = 0; band < 3; ++band) {
      report(pool, std::string("smaller ") + BandName(band), [band](const Comparison& c) { return BandOf(c) == band; });
    }
    report(pool, "all", [](const Comparison&) { return true; });
  };
  report_bands(comparisons);

  // Comparisons no fit has seen: every pair of prints of different fingers, one of
  // them mirrored left to right (a mirrored print has a real print's density, spacing
  // and ridge flow, and is nobody's mate), 9,792 more impostors for the levels the
  // others barely reach. A finger's own prints are left out: the ridge flow of a
  // finger is nearly symmetric, so a print and its finger's mirror image agree more
  // than chance (up to level 5 here). Mirroring both prints changes nothing, so each
  // pair is compared once.
  std::printf("\n== Unseen impostors (%s): pairs of prints of different fingers, one mirrored ==\n", used_name);
  struct Print {
    int set, finger;
    const engine::MatchTemplate* original;
    engine::MatchTemplate mirrored;
  };
  std::vector<Print> prints;
  for (int s = 0; s < set_count; ++s) {
    for (std::size_t r = 0; r < sets[s].records.size(); ++r) {
      const bench::DevRecord& record = sets[s].records[r];
      engine::FingerView view = record.view;
      for (engine::Minutia& m : view.minutiae) {
        m.x_mm = view.width_mm - m.x_mm;
        m.angle_rad = std::fmod(3 * std::numbers::pi_v<float> - m.angle_rad, 2 * std::numbers::pi_v<float>);
      }
      prints.push_back({s, record.finger, &templates[s][r], engine::PrepareTemplate(view)});
    }
  }
  std::vector<Comparison> unseen;
  for (std::size_t i = 0; i < prints.size(); ++i) {
    for (std::size_t j = i + 1; j < prints.size(); ++j) {
      if (prints[j].set == prints[i].set && prints[j].finger == prints[i].finger) continue;
      unseen.push_back(Compare(*prints[i].original, prints[j].mirrored));
    }
  }
  PrintReportHeader();
  report_bands(unseen);

  std::printf("\n== Stress: the query (second print) of every listed pair perturbed, %s ==\n", used_name);
  std::printf("%-18s %5s  %-8s %-8s %-8s  %s\n", "perturbation", "EER%", "FNMR@L5", "gen med", "imp max",
              "FMR at levels 1..2 over within-set impostors");
  std::mt19937 random(20261216);
  auto stress = [&](const char* name, int kind) {
    Rates r;
    for (int s = 0; s < set_count; ++s) {
      std::vector<engine::MatchTemplate> moved, references;
      for (const bench::DevRecord& record : sets[s].records) {
        moved.push_back(kind < 0 ? templates[s][moved.size()] : engine::PrepareTemplate(Perturbed(record.view, kind, random)));
        // A resampled sensor resamples the enrolled prints too.
        references.push_back(kind == kResampled ? moved.back() : templates[s][references.size()]);
      }
      for (const auto& [a, b] : sets[s].genuine) r.genuine.push_back(engine::MatchScore(references[a], moved[b]));
      for (const auto& [a, b] : sets[s].impostor) r.impostor.push_back(engine::MatchScore(references[a], moved[b]));
    }
    std::vector<float> g = r.genuine;
    std::sort(g.begin(), g.end());
    std::printf("%-18s %5.2f  %6.1f   %6.2f   %6.2f    %8.1e %8.1e\n", name,
                engine::EqualErrorRatePercent(r.genuine, r.impostor), FnmrAtLevel(r.genuine, 5), g[g.size() / 2],
                *std::max_element(r.impostor.begin(), r.impostor.end()), FmrAtLevel(r.impostor, 1),
                FmrAtLevel(r.impostor, 2));
  };
  stress("none", -1);
  for (int kind = 0; kind < 8; ++kind) stress(kPerturbations[kind], kind);
  return 0;
}
