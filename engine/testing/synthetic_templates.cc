/*
 * Builds made-up fingers and noisy impressions of them from seeds alone. A finger seed fixes the
 * pad size, the sensor, the ridge flow and then the minutiae, whose directions follow that flow.
 * An impression takes those minutiae through contact, stretch, rotation, shift, loss and jitter,
 * adds spurious ones, shuffles them and rounds the result to pixels and angle steps. The random
 * draws come from one sequential stream per finger or impression, so inserting, removing or
 * reordering a draw changes what follows it for the same seed.
 */
#include "engine/testing/synthetic_templates.h"

#include "engine/fir_text.h"
#include "engine/geometry.h"
#include "engine/minutiae_record.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bench {
namespace {

using engine::geometry::kPi;
using engine::geometry::kTwoPi;
// Closest two minutiae of one impression may be; real extractors merge closer ones.
constexpr float kMinSpacingMm = 0.3f;

// splitmix64: tiny, fast and fully specified, so the same seed gives the same finger
// with any standard library (std distributions are implementation-defined).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  float Unit() { return static_cast<float>(Next() >> 40) * (1.0f / 16777216.0f); }
  float Uniform(float lo, float hi) { return lo + (hi - lo) * Unit(); }
  bool Chance(float p) { return Unit() < p; }
  // The modulo needs n > 0; for the small n used here its bias is negligible against 64 random
  // bits.
  std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(Next() % n); }
  // Standard normal (Box-Muller).
  float Normal() {
    // Unit() can return 0, whose logarithm is minus infinity; the floor keeps the result finite.
    // Drawing u1 and u2 in separate statements also fixes their order, which one expression would
    // leave to the compiler.
    float u1 = std::max(Unit(), 1e-7f);
    float u2 = Unit();
    return std::sqrt(-2.0f * std::log(u1)) * std::cos(kTwoPi * u2);
  }

 private:
  std::uint64_t state_;
};

// The two seeds enter differently, one multiplied and one offset, so swapping the arguments
// generally gives another stream.
std::uint64_t MixSeeds(std::uint64_t a, std::uint64_t b) {
  Random r(a * 0xD6E8FEB86659FD93ull ^ (b + 0x632BE59BD9B4E019ull));
  return r.Next();
}

bool InsideEllipse(float x, float y, float cx, float cy, float ax, float ay) {
  float dx = (x - cx) / ax;
  float dy = (y - cy) / ay;
  return dx * dx + dy * dy <= 1.0f;
}

struct Point {
  float x;
  float y;
};

// Compares squared distances, so no root is needed. A point exactly min_distance away is accepted,
// and so is any point while the list is empty.
bool FarFromAll(const std::vector<Point>& points, Point p, float min_distance) {
  float d2 = min_distance * min_distance;
  return std::none_of(points.begin(), points.end(), [&](const Point& q) {
    float dx = q.x - p.x;
    float dy = q.y - p.y;
    return dx * dx + dy * dy < d2;
  });
}

SyntheticFinger::Pattern DrawPattern(Random& random) {
  // Roughly the share of the classes in the population: loops most, arches fewest.
  float u = random.Unit();
  // The bounds are cumulative: 8% arches, 34% left loops, 30% right loops and the remaining 28%
  // whorls. A draw of 0.5, for example, gives a right loop.
  if (u < 0.08f) return SyntheticFinger::Pattern::kArch;
  if (u < 0.42f) return SyntheticFinger::Pattern::kLeftLoop;
  if (u < 0.72f) return SyntheticFinger::Pattern::kRightLoop;
  return SyntheticFinger::Pattern::kWhorl;
}

void PlaceSingularPoints(SyntheticFinger& finger, Random& random) {
  using Pattern = SyntheticFinger::Pattern;
  // Both core coordinates are drawn before the switch, so an arch uses up the same two draws
  // although it places no points.
  float core_x = random.Uniform(-1.5f, 1.5f);
  float core_y = random.Uniform(-1.0f, 3.0f);
  switch (finger.pattern) {
    case Pattern::kArch:
      break;
    case Pattern::kLeftLoop:
    case Pattern::kRightLoop: {
      // The sign puts a left loop's delta to the right of its core and a right loop's to the left,
      // below it in both cases. With a core at (0, 1) and draws of 6 and 7, the delta lies at (6,
      // -6) or (-6, -6).
      float side = finger.pattern == Pattern::kLeftLoop ? 1.0f : -1.0f;
      finger.cores.push_back({core_x, core_y});
      finger.deltas.push_back({core_x + side * random.Uniform(4.5f, 8.0f),
                               core_y - random.Uniform(5.5f, 9.0f)});
      break;
    }
    case Pattern::kWhorl: {
      float half_gap = random.Uniform(0.6f, 1.6f);
      float tilt = random.Uniform(-0.6f, 0.6f);
      // The two cores lie symmetrically about the drawn point, and the deltas go below it, one on
      // either side.
      finger.cores.push_back({core_x - half_gap, core_y - tilt});
      finger.cores.push_back({core_x + half_gap, core_y + tilt});
      finger.deltas.push_back({core_x - random.Uniform(5.5f, 8.5f), core_y - random.Uniform(5.5f, 8.5f)});
      finger.deltas.push_back({core_x + random.Uniform(5.5f, 8.5f), core_y - random.Uniform(5.5f, 8.5f)});
      break;
    }
  }
}

}  // namespace

const std::vector<SensorShape>& DevSensorShapes() {
  // Pixel sizes and resolutions of the dev sets: width_px / px_per_mm.
  static const std::vector<SensorShape> shapes = {
      {"fvc2002db1b", 388 / 19.7f, 374 / 19.7f, 19.7f},
      {"fvc2002db2b", 296 / 22.4f, 560 / 22.4f, 22.4f},
      {"fvc2002db3b", 300 / 19.7f, 300 / 19.7f, 19.7f},
      {"fvc2004db1b", 640 / 19.7f, 480 / 19.7f, 19.7f},
      {"fvc2004db2b", 328 / 19.7f, 364 / 19.7f, 19.7f},
      {"fvc2004db3b", 300 / 20.2f, 480 / 20.2f, 20.2f},
  };
  // Fingers store an index into this list, and its size enters their draw, so reordering or
  // extending it changes existing synthetic fingers.
  return shapes;
}

float SyntheticFinger::RidgeOrientation(float x, float y) const {
  // Zero-pole model (Sherlock and Monro 1993): each delta adds and each core subtracts
  // half the angle under which it sees the point; far away the ridges run across.
  float theta = 0;
  if (pattern == Pattern::kArch) {
    // Ridges bowing upward over the middle: y = c + h * exp(-x^2 / s^2), h fading downward.
    constexpr float kSpread = 5.0f;
    float h = 2.5f * std::exp(-(y - 2.0f) * (y - 2.0f) / 60.0f);
    // This is the derivative of the bow with h held fixed: level at x = 0, rising on the left,
    // falling on the right. At x = 5, y = 2 it is -2 * 2.5 * 5 / 25 * exp(-1), about -0.37.
    float slope = -2.0f * h * x / (kSpread * kSpread) * std::exp(-x * x / (kSpread * kSpread));
    theta = std::atan(slope);
  } else {
    // atan2 jumps by a full turn across its branch cut; halved, that is a jump of pi, which leaves
    // a ridge orientation unchanged.
    for (const auto& [dx, dy] : deltas) theta += 0.5f * std::atan2(y - dy, x - dx);
    for (const auto& [cx, cy] : cores) theta -= 0.5f * std::atan2(y - cy, x - cx);
  }
  for (const auto& wave : flow_waves) theta += wave[0] * std::sin(wave[1] * x + wave[2] * y + wave[3]);
  return theta;
}

SyntheticFinger MakeSyntheticFinger(std::uint64_t finger_seed) {
  Random random(MixSeeds(finger_seed, 0x66696E676572ull));
  SyntheticFinger finger;
  finger.seed = finger_seed;
  finger.sensor = random.Below(static_cast<std::uint32_t>(DevSensorShapes().size()));
  finger.pad_half_width_mm = random.Uniform(7.5f, 9.5f);
  finger.pad_half_height_mm = random.Uniform(10.0f, 13.0f);
  finger.pattern = DrawPattern(random);
  PlaceSingularPoints(finger, random);
  // The waves must be in place before the minutiae are made, since RidgeOrientation reads them for
  // the directions. A wavelength of 20 mm gives k of about 0.314 radians per mm.
  for (int i = 0; i < 2; ++i) {
    float wavelength = random.Uniform(12.0f, 30.0f);
    float heading = random.Uniform(0, kTwoPi);
    float k = kTwoPi / wavelength;
    finger.flow_waves.push_back(
        {random.Uniform(0.05f, 0.15f), k * std::cos(heading), k * std::sin(heading), random.Uniform(0, kTwoPi)});
  }

  // Minutiae: a Poisson process with a hard minimum spacing over the pad ellipse, at
  // densities like the dev records' (about 0.24 per square millimetre).
  float area = kPi * finger.pad_half_width_mm * finger.pad_half_height_mm;
  float density = random.Uniform(0.20f, 0.36f);
  // A pad of half-axes 8 and 12 mm covers about 302 square mm, so a density of 0.25 asks for 75
  // minutiae.
  auto wanted = static_cast<std::size_t>(area * density);
  std::vector<Point> points;
  // Candidates outside the ellipse or too close to an earlier point are thrown away, so the
  // attempts are capped at 50 per wanted point; the loop then ends even if the pad cannot hold
  // them, with fewer points.
  for (std::size_t attempt = 0; points.size() < wanted && attempt < wanted * 50; ++attempt) {
    Point p{random.Uniform(-finger.pad_half_width_mm, finger.pad_half_width_mm),
            random.Uniform(-finger.pad_half_height_mm, finger.pad_half_height_mm)};
    if (!InsideEllipse(p.x, p.y, 0, 0, finger.pad_half_width_mm, finger.pad_half_height_mm)) continue;
    if (!FarFromAll(points, p, kMinSpacingMm)) continue;
    points.push_back(p);
  }
  for (const Point& p : points) {
    engine::Minutia m;
    m.x_mm = p.x;
    m.y_mm = p.y;
    // A ridge ending or bifurcation points one way or the other along the flow.
    float flip = random.Chance(0.5f) ? kPi : 0.0f;
    m.angle_rad = engine::geometry::WrapAngle(finger.RidgeOrientation(p.x, p.y) + flip + 0.05f * random.Normal());
    m.type = random.Chance(0.5f) ? 1 : 2;
    finger.minutiae.push_back(m);
  }
  return finger;
}

engine::FingerView MakeSyntheticImpression(const SyntheticFinger& finger, std::uint64_t impression_seed,
                                           const ImpressionNoise& noise) {
  Random random(MixSeeds(finger.seed, impression_seed));
  // The modulo keeps the lookup in range for a finger whose sensor index was set by hand.
  const SensorShape& sensor = DevSensorShapes()[finger.sensor % DevSensorShapes().size()];

  // Placement of the finger on the sensor: finger frame -> sensor frame (origin at the
  // window centre, y upward).
  float rotation = std::clamp(noise.rotation_sd_rad * random.Normal(), -3 * noise.rotation_sd_rad,
                              3 * noise.rotation_sd_rad);
  float shift_x = noise.shift_sd_mm * random.Normal();
  float shift_y = 1.3f * noise.shift_sd_mm * random.Normal();
  float cos_r = std::cos(rotation);
  float sin_r = std::sin(rotation);

  // Skin stretch: a sum of three slow sine waves of displacement.
  struct Wave {
    float ax, ay, kx, ky, phase;
  };
  Wave waves[3];
  for (Wave& w : waves) {
    // With the default 0.25 mm, one wave's amplitude lies between about 0.059 and 0.147 mm.
    float amplitude = noise.distortion_mm * random.Uniform(0.4f, 1.0f) / 1.7f;
    float push = random.Uniform(0, kTwoPi);
    float heading = random.Uniform(0, kTwoPi);
    float k = kTwoPi / random.Uniform(15.0f, 35.0f);
    w = {amplitude * std::cos(push), amplitude * std::sin(push), k * std::cos(heading), k * std::sin(heading),
         random.Uniform(0, kTwoPi)};
  }
  // Stretches in the finger frame first, then rotates, then shifts. x and y change only after the
  // three waves are summed, so each wave sees the unstretched point.
  auto to_sensor = [&](float x, float y) {
    float dx = 0, dy = 0;
    for (const Wave& w : waves) {
      float s = std::sin(w.kx * x + w.ky * y + w.phase);
      dx += w.ax * s;
      dy += w.ay * s;
    }
    x += dx;
    y += dy;
    return Point{cos_r * x - sin_r * y + shift_x, sin_r * x + cos_r * y + shift_y};
  };

  // The part of the pad pressed onto the glass this time.
  float contact = random.Uniform(noise.contact_min, 1.0f);
  // The two half-axes shrink by separate draws, so the contact area can change its proportions as
  // well as its size.
  float contact_ax = finger.pad_half_width_mm * contact;
  float contact_ay = finger.pad_half_height_mm * random.Uniform(noise.contact_min, 1.0f);
  float contact_cx = random.Normal() * 0.8f;
  float contact_cy = random.Normal() * 1.2f;
  constexpr float kBorderMm = 0.3f;
  auto in_window = [&](Point s) {
    return std::abs(s.x) <= sensor.width_mm / 2 - kBorderMm && std::abs(s.y) <= sensor.height_mm / 2 - kBorderMm;
  };

  float missing = random.Uniform(noise.missing_min, noise.missing_max);
  std::vector<Point> placed;
  std::vector<float> angles;
  std::vector<std::uint8_t> types;
  for (const engine::Minutia& m : finger.minutiae) {
    // Contact is tested in the finger frame, the window in the sensor frame. Position jitter comes
    // after the window test, so a point may drift into the border or past the edge; the clamp to
    // the pixel grid below catches that.
    if (!InsideEllipse(m.x_mm, m.y_mm, contact_cx, contact_cy, contact_ax, contact_ay)) continue;
    Point s = to_sensor(m.x_mm, m.y_mm);
    if (!in_window(s) || random.Chance(missing)) continue;
    s.x += noise.position_sd_mm * random.Normal();
    s.y += noise.position_sd_mm * random.Normal();
    placed.push_back(s);
    angles.push_back(m.angle_rad + rotation + noise.angle_sd_rad * random.Normal());
    std::uint8_t type = m.type;
    // The confusion draw is made even when types are dropped, so keep_types does not alter the
    // positions and angles of the genuine minutiae.
    if (random.Chance(0.1f)) type = type == 1 ? 2 : 1;  // endings and bifurcations get confused
    types.push_back(noise.keep_types ? type : 0);
  }

  // Spurious minutiae: mostly along the ridge flow (broken ridges, pores, scars), some anywhere.
  float spurious_share = random.Uniform(noise.spurious_min, noise.spurious_max);
  // Adding a uniform fraction before truncation rounds at random without bias: 4.4 becomes 5 in
  // about 40% of cases and 4 otherwise.
  auto spurious = static_cast<std::size_t>(spurious_share * static_cast<float>(placed.size()) + random.Unit());
  for (std::size_t added = 0, attempt = 0; added < spurious && attempt < spurious * 40 + 40; ++attempt) {
    float x = contact_cx + random.Uniform(-contact_ax, contact_ax);
    float y = contact_cy + random.Uniform(-contact_ay, contact_ay);
    if (!InsideEllipse(x, y, contact_cx, contact_cy, contact_ax, contact_ay)) continue;
    Point s = to_sensor(x, y);
    if (!in_window(s) || !FarFromAll(placed, s, kMinSpacingMm)) continue;
    // The flow is evaluated at the finger-frame point and then turned by the rotation, as for
    // genuine minutiae; using the sensor position would give the direction of another spot.
    float angle = random.Chance(0.3f) ? random.Uniform(0, kTwoPi)
                                      : finger.RidgeOrientation(x, y) + rotation + (random.Chance(0.5f) ? kPi : 0);
    placed.push_back(s);
    angles.push_back(angle + noise.angle_sd_rad * random.Normal());
    types.push_back(noise.keep_types ? static_cast<std::uint8_t>(1 + random.Below(2)) : 0);
    ++added;
  }

  // Extractors list minutiae in an order of their own; shuffle so nothing relies on it.
  std::vector<std::size_t> order(placed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Fisher-Yates on indices rather than on the data, so that placed, angles and types stay
  // aligned.
  for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[random.Below(static_cast<std::uint32_t>(i))]);
  // Cutting after the shuffle drops a random subset; before it, the spurious minutiae at the end
  // would go first.
  if (order.size() > 255) order.resize(255);  // a record's count is one byte

  // Into image coordinates as a decoded record has them: pixel grid, top-left origin,
  // y downward, 256 angle steps.
  engine::FingerView view;
  // The millimetre sizes came from a division, so multiplying back may miss the whole pixel count
  // slightly; rounding restores it.
  const float width_px = std::round(sensor.width_mm * sensor.pixels_per_mm);
  const float height_px = std::round(sensor.height_mm * sensor.pixels_per_mm);
  view.width_mm = width_px / sensor.pixels_per_mm;
  view.height_mm = height_px / sensor.pixels_per_mm;
  unsigned quality_sum = 0;
  for (std::size_t i : order) {
    engine::Minutia m;
    float col = std::clamp(std::round((placed[i].x + sensor.width_mm / 2) * sensor.pixels_per_mm), 0.0f, width_px - 1);
    // Subtracting y turns the upward axis into rows counted from the top. The clamp keeps the row
    // within 0 to height_px - 1.
    float row = std::clamp(std::round((sensor.height_mm / 2 - placed[i].y) * sensor.pixels_per_mm), 0.0f, height_px - 1);
    m.x_mm = col / sensor.pixels_per_mm;
    m.y_mm = row / sensor.pixels_per_mm;
    // An angle just short of a full turn rounds to step 256, which is the same direction as step
    // 0.
    auto step = static_cast<unsigned>(std::lround(engine::geometry::WrapAngle(angles[i]) * 256 / kTwoPi)) % 256;
    m.angle_rad = static_cast<float>(step) * kTwoPi / 256;
    m.type = types[i];
    m.quality = static_cast<std::uint8_t>(30 + random.Below(66));
    quality_sum += m.quality;
    view.minutiae.push_back(m);
  }
  if (!view.minutiae.empty()) {
    // Adding half the count rounds the mean to nearest: a sum of 185 over 3 gives 186 / 3 = 62. An
    // empty view skips this, which would divide by zero.
    view.finger_quality = static_cast<std::uint8_t>((quality_sum + view.minutiae.size() / 2) / view.minutiae.size());
  }
  return view;
}

engine::FingerView SyntheticView(std::uint64_t population, std::uint32_t finger, std::uint32_t impression,
                                 const ImpressionNoise& noise) {
  // The population is mixed into the finger seed, and the impression number serves directly as the
  // impression seed.
  return MakeSyntheticImpression(MakeSyntheticFinger(MixSeeds(population, finger)), impression, noise);
}

std::string SyntheticFirText(const SyntheticFinger& finger, std::uint64_t impression_seed) {
  engine::FingerRecord record;
  record.views.push_back(MakeSyntheticImpression(finger, impression_seed));
  const float pixels_per_mm = DevSensorShapes()[finger.sensor].pixels_per_mm;
  // The record takes its resolution as whole pixels per centimetre, so 19.7 per mm becomes 197;
  // rounding guards against a product just below it.
  const auto pixels_per_cm = static_cast<std::uint16_t>(std::lround(pixels_per_mm * 10));
  return engine::EncodeFirText(engine::EncodeIso2005Record(record, pixels_per_cm));
}

}  // namespace bench
