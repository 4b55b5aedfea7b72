// The emulator's world: the file format and its errors, ray casting and disc collisions.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "robotsim/World.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/TempDir.h"

namespace {

using robotsim::Circle;
using robotsim::Pose;
using robotsim::Rect;
using robotsim::Segment;
using robotsim::World;
using robotsim::WorldError;

constexpr double kPi = std::numbers::pi;
using namespace std::string_view_literals;

// Gives the message of the WorldError that parse throws, or an empty string when the text parses.
// Another kind of exception passes through and fails the calling test.
std::string errorOf(const std::string& text) {
  try {
    World::parse(text, "w.json");
  } catch (const WorldError& e) {
    return e.what();
  }
  return "";
}

// A start without "th" gets heading 0, and an empty object still yields one start, at the origin.
TEST(WorldFile, ParsesEveryPartAndDefaultsWhatIsLeftOut) {
  const World w = World::parse(R"({
    "walls": [{"from": [0, 0], "to": [1000, 0]}],
    "obstacles": [{"min": [500, 500], "max": [700, 900.5]}],
    "starts": [{"x": 100, "y": -300, "th": 90}, {"x": -1000, "y": -1000}]
  })",
                               "w.json");
  EXPECT_EQ(w.walls(), (std::vector<Segment>{{{0, 0}, {1000, 0}}}));
  EXPECT_EQ(w.obstacles(), (std::vector<Rect>{{{500, 500}, {700, 900.5}}}));
  ASSERT_EQ(w.starts().size(), 2u);
  EXPECT_EQ(w.start(0)->x, 100);
  // The file gives headings in degrees and Pose holds radians, so 90 comes back as pi / 2.
  EXPECT_NEAR(w.start(0)->th, kPi / 2, 1e-12);
  EXPECT_EQ(w.start(1), (Pose{-1000, -1000, 0}));
  // An index past the last start gives an empty result, not an error.
  EXPECT_FALSE(w.start(2));

  const World empty = World::parse("{}", "w.json");
  EXPECT_TRUE(empty.walls().empty());
  EXPECT_TRUE(empty.obstacles().empty());
  EXPECT_EQ(empty.starts(), std::vector<Pose>{Pose{}});
}

TEST(WorldFile, EachFaultIsOneLineNamingFileAndPlace) {
  struct Case {
    const char* what;
    // A view carries its length, so a case can hold a NUL byte in the middle of its text.
    std::string_view text;
    const char* message;  // after "world w.json: "
  };
  // The cases keep views into these two strings, so the strings must outlive the array. The 65th
  // opening bracket is the first one past the limit of 64, hence column 65 in the message.
  static const std::string deep = std::string(65, '[') + std::string(65, ']');
  // Depth counting has to skip string contents: these 100 brackets are plain text, so the
  // complaint is that "walls" is not a list.
  static const std::string bracketsInAString = "{\"walls\": \"" + std::string(100, '[') + "\"}";
  // List indexes in the messages count from 0, lines and columns from 1. On the second line of the
  // later NUL case, ten characters come before the NUL, so it is at column 11. The "start on a
  // wall" case gives no starts, so its wall, 100 mm from the origin, is checked against the
  // default start there. Starts 400 mm apart are too close because that is less than two robot
  // radii.
  const Case cases[] = {
      {"syntax, with its line", "{\n  \"walls\": [\n  }", "line 3, column 3: syntax error"},
      {"not an object", "[]", "expected an object"},
      {"a number beyond a double", R"({"walls": [{"from": [0, 0], "to": [1e400, 0]}]})",
       "number overflow parsing '1e400'"},
      {"unknown key", R"({"wall": []})", "unknown key \"wall\""},
      {"list expected", R"({"walls": {}})", "walls: expected a list"},
      {"missing end", R"({"walls": [{"from": [0, 0]}]})", "walls[0]: missing \"to\""},
      {"point of three", R"({"walls": [{"from": [0, 0, 0], "to": [1, 1]}]})",
       "walls[0].from: expected [x, y] in mm"},
      {"text for a number", R"({"walls": [{"from": [0, "1"], "to": [1, 1]}]})",
       "walls[0].from[1]: expected a number of mm"},
      {"too far", R"({"walls": [{"from": [0, 0], "to": [1e7, 1]}]})",
       "walls[0].to[0]: out of range"},
      {"zero length", R"({"walls": [{"from": [5, 5], "to": [5, 5]}]})", "walls[0]: has no length"},
      {"obstacle inside out", R"({"obstacles": [{"min": [0, 0], "max": [10, -10]}]})",
       "obstacles[0]: min must be below max"},
      {"empty starts", R"({"starts": []})", "starts: empty"},
      {"heading out of range", R"({"starts": [{"x": 0, "y": 0, "th": 720}]})",
       "starts[0].th: expected degrees"},
      {"start on a wall", R"({"walls": [{"from": [-500, 100], "to": [500, 100]}]})",
       "starts[0]: a robot there would overlap a wall or an obstacle"},
      {"start in an obstacle",
       R"({"obstacles": [{"min": [100, -50], "max": [400, 50]}], "starts": [{"x": 0, "y": 0}]})",
       "starts[0]: a robot there would overlap"},
      {"starts too close", R"({"starts": [{"x": 0, "y": 0}, {"x": 400, "y": 0}]})",
       "starts[1]: a robot there would overlap the one of starts[0]"},
      {"a key twice", R"({"walls": [], "walls": []})", "duplicate key \"walls\""},
      {"a key twice in an entry",
       R"({"walls": [{"from": [0, 0], "to": [9, 9]}, {"from": [0, 0], "to": [1, 1], "to": [2, 2]}]})",
       "walls[1]: duplicate key \"to\""},
      {"a key twice in a point's object", R"({"starts": [{"x": 0, "y": 0, "x": 5000}]})",
       "starts[0]: duplicate key \"x\""},
      {"bytes after a NUL", "{}\0{\"walls\": 5}"sv, "line 1, column 3: a NUL byte"},
      {"a NUL on a later line", "{\n\"walls\": [\0]}"sv, "line 2, column 11: a NUL byte"},
      {"nested 65 deep", deep, "line 1, column 65: nested deeper than 64 levels"},
      {"brackets in a string are text", bracketsInAString, "walls: expected a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built from the view's full length; going through a C string would cut the text at its first
    // NUL.
    const std::string e = errorOf(std::string(c.text));
    // rfind with position 0 can match only at the very start, so this is a prefix test. A case may
    // therefore leave off the end of a long message.
    EXPECT_EQ(e.rfind(std::string("world w.json: ") + c.message, 0), 0u) << e;
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
  }
}

TEST(WorldFile, UnreadableFileIsNamed) {
  testsupport::TempDir dir;
  // Never opened for blocking reads: a FIFO without a writer would hold robot-sim forever.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // A FIFO, a directory and a device whose data never ends: each must be refused by its file type,
  // before an attempt to read it to the end.
  for (const std::string& odd : {dir.file("fifo"), dir.path().string(), std::string("/dev/zero")}) {
    try {
      World::load(odd);
      // FAIL returns from the test, so the remaining paths are not tried after a wrong success.
      FAIL() << "loaded " << odd;
    } catch (const WorldError& e) {
      EXPECT_EQ(std::string(e.what()), "world " + odd + ": not a regular file");
    }
  }
  const std::string missing = dir.file("missing.json");
  try {
    World::load(missing);
    FAIL() << "loaded a missing file";
  } catch (const WorldError& e) {
    EXPECT_EQ(std::string(e.what()),
              "world " + missing + ": cannot read: No such file or directory");
  }
  // A file that is fine apart from a bad start pose: the path is in the message.
  const std::string bad = dir.write("bad.json", R"({"starts": [{"x": 0}]})");
  try {
    World::load(bad);
    FAIL() << "loaded a start without y";
  } catch (const WorldError& e) {
    EXPECT_EQ(std::string(e.what()), "world " + bad + ": starts[0]: missing \"y\"");
  }
}

TEST(WorldFile, ExampleWorldsLoadWithFreeStartPoses) {
  for (const char* name : {"corridor.json", "office.json"}) {
    SCOPED_TRACE(name);
    const World w = World::load(std::string(testsupport::kWorldsDir) + "/" + name);
    // Lower bounds, so the example worlds can gain walls, obstacles and starts without a change
    // here.
    EXPECT_GE(w.walls().size(), 4u);
    EXPECT_GE(w.obstacles().size(), 1u);
    EXPECT_GE(w.starts().size(), 2u);
    for (const Pose& p : w.starts())
      EXPECT_FALSE(w.collides({{p.x, p.y}, robotsim::kRobotRadiusMm}));
  }
}

TEST(WorldGeometry, RaysStopAtTheNearestWallObstacleOrCircle) {
  // A wall x = 1000 from y = -500 to 500, a box from x 400 to 600 above y = 200, and a
  // circle of radius 100 round (0, 800).
  const World w({{{1000, -500}, {1000, 500}}}, {{{400, 200}, {600, 400}}}, {});
  // Circles are handed to each call and are not part of the world, as other robots move while
  // walls stay.
  const std::vector<Circle> circles{{{0, 800}, 100}};
  struct Case {
    const char* what;
    double x, y, angleDeg, maxRange;
    std::optional<double> range;
  };
  // At -20 degrees the ray meets x = 1000 at y = -364, still on the wall, after 1000 / cos 20 =
  // 1064 mm. At 60 degrees it would cross at y = 1732, well past the wall's end at 500. The
  // circle's near side is at 800 - 100 = 700. A ray up x = 100 touches the circle at y = 800, and
  // that tangent counts as a hit.
  const Case cases[] = {
      {"straight at the wall", 0, 0, 0, 5000, 1000},
      {"slanted at the wall", 0, 0, -20, 5000, 1000 / std::cos(20 * kPi / 180)},
      {"past the wall's end", 0, 0, 60, 5000, std::nullopt},
      {"away from everything", 0, 0, 180, 5000, std::nullopt},
      {"beyond the maximum range", 0, 0, 0, 900, std::nullopt},
      {"the box's near side first", 500, 0, 90, 5000, 200},
      {"the box from inside its span", 0, 300, 0, 5000, 400},
      {"the wall past the box's end", 0, 100, 0, 5000, 1000},
      {"the circle's near side", 0, 0, 90, 5000, 700},
      {"grazing the circle", 100, 0, 90, 5000, 800},
      {"from inside the circle: not seen", 0, 800, 90, 5000, std::nullopt},
      {"along the wall's line: parallel, not hit", 1000, -1000, 90, 5000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = w.castRay({c.x, c.y}, c.angleDeg * kPi / 180, c.maxRange, circles);
    // Must be an ASSERT: it stops the test on a mismatch, so the expected range below is read only
    // when it exists. A miss is printed as -1.
    ASSERT_EQ(got.has_value(), c.range.has_value()) << (got ? *got : -1);
    if (got) {
      EXPECT_NEAR(*got, *c.range, 1e-6);
    }
  }
  // Without the extra circles the ray at 90 degrees sees nothing.
  EXPECT_FALSE(w.castRay({0, 0}, kPi / 2, 5000));
}

TEST(WorldGeometry, DiscsCollideWhenTheyOverlapNotWhenTheyTouch) {
  const World w({{{1000, -500}, {1000, 500}}}, {{{400, 200}, {600, 400}}}, {});
  const std::vector<Circle> others{{{-1000, 0}, 210}};
  struct Case {
    const char* what;
    double x, y;
    bool collides;
  };
  // The disc has radius 210, and a distance of exactly 210 is still free: from 790 it reaches x =
  // 1000, from 791 it goes 1 mm over. The wall's tip is at (1000, 500), so y = 711 leaves 211 mm
  // and y = 709 leaves 209. For two robots the limit is the sum of the radii, 420: x = -580 is
  // just that far from -1000. The diagonal case stands 0.001 mm further off so that rounding
  // cannot turn touching into overlap.
  const Case cases[] = {
      {"free", 0, 0, false},
      {"touching the wall", 790, 0, false},
      {"into the wall", 791, 0, true},
      {"beyond the wall's end, round its tip", 1000, 711, false},
      {"the wall's tip", 1000, 709, true},
      {"touching the box's corner diagonally", 600 + 210 / std::sqrt(2.0),
       200 - 210 / std::sqrt(2.0) - 0.001, false},
      {"over the box's corner", 650, 150, true},
      {"centre inside the box", 500, 300, true},
      {"touching another robot", -580, 0, false},
      {"into another robot", -581, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(w.collides({{c.x, c.y}, 210}, others), c.collides);
  }
}

TEST(WorldGeometry, DefaultRoomIsSixByFourMetresRoundTheOrigin) {
  const World w = World::defaultRoom();
  EXPECT_EQ(w.starts(), std::vector<Pose>{Pose{}});
  EXPECT_NEAR(*w.castRay({0, 0}, 0, 5000), 3000, 1e-9);
  EXPECT_NEAR(*w.castRay({0, 0}, kPi, 5000), 3000, 1e-9);
  EXPECT_NEAR(*w.castRay({0, 0}, kPi / 2, 5000), 2000, 1e-9);
  EXPECT_NEAR(*w.castRay({0, 0}, -kPi / 2, 5000), 2000, 1e-9);
  // 2790 + 210 = 3000 and 1790 + 210 = 2000, so the disc touches two walls at once and is still
  // free. One millimetre more in x collides.
  EXPECT_FALSE(w.collides({{2790, 1790}, 210}));
  EXPECT_TRUE(w.collides({{2791, 0}, 210}));
}

}  // namespace

// The tree over walls and obstacles must give exactly the answers of a scan over all of them,
// on worlds of every shape: many short walls, a few long ones, on a coarse grid (shared
// endpoints, rays along axes and corners) or anywhere, crowded or sparse.
struct RandomWorld {
  const char* name;
  // Fixed for each row, so a failing world can be built again by running the same test.
  unsigned seed;
  int walls, obstacles;
  double spread;     // mm round the origin where things are
  double maxLength;  // of a wall or an obstacle's side
  double grid;       // coordinates rounded to this (0: not at all)
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RandomWorld. Without it a failure would show the parameter as raw bytes.
void PrintTo(const RandomWorld& w, std::ostream* os) { *os << w.name; }

class IndexMatchesScan : public ::testing::TestWithParam<RandomWorld> {};

TEST_P(IndexMatchesScan, ForEveryRayAndDisc) {
  const RandomWorld& p = GetParam();
  std::mt19937 rng(p.seed);
  std::uniform_real_distribution<double> where(-p.spread, p.spread);
  std::uniform_real_distribution<double> length(1, p.maxLength);
  std::uniform_real_distribution<double> turn(-kPi, kPi);
  // With a grid of 500, 740 becomes 500 and 760 becomes 1000. A grid of 0 must skip the division.
  const auto snap = [&](double v) { return p.grid > 0 ? std::round(v / p.grid) * p.grid : v; };
  std::vector<Segment> walls;
  // Loops on the size, not on a count of tries, so a rejected wall is drawn again and the world
  // gets the full number.
  while (walls.size() < static_cast<std::size_t>(p.walls)) {
    const double x = where(rng), y = where(rng), a = turn(rng), l = length(rng);
    const Segment s{{snap(x), snap(y)}, {snap(x + l * std::cos(a)), snap(y + l * std::sin(a))}};
    // Both ends of a short wall can snap to the same grid point, and a wall without length is not
    // valid in a world.
    if (!(s.from == s.to)) walls.push_back(s);
  }
  std::vector<Rect> obstacles;
  while (obstacles.size() < static_cast<std::size_t>(p.obstacles)) {
    const double x = snap(where(rng)), y = snap(where(rng));
    const Rect r{{x, y}, {snap(x + length(rng)), snap(y + length(rng))}};
    // A side can shrink to nothing: on a grid of 500, a box from 500 with length 200 ends at 700,
    // which snaps back to 500.
    if (r.min.x < r.max.x && r.min.y < r.max.y) obstacles.push_back(r);
  }
  const World w(walls, obstacles, {});
  const std::vector<Circle> circles{{{snap(where(rng)), snap(where(rng))}, 210},
                                    {{snap(where(rng)), snap(where(rng))}, 210}};
  // Times pi / 4 this gives headings from -pi to pi in steps of 45 degrees.
  std::uniform_int_distribution<int> eighth(-4, 4);
  std::uniform_real_distribution<double> range(100, 10'000);
  for (int i = 0; i < 4000; ++i) {
    const robotsim::Vec2 from{snap(where(rng)), snap(where(rng))};
    // Every other ray along an axis or a diagonal, where the box tests meet zeros.
    const double angle = i % 2 == 0 ? eighth(rng) * kPi / 4 : turn(rng);
    const double maxRange = i % 3 == 0 ? 5000 : range(rng);
    const std::span<const Circle> extra =
        i % 4 == 0 ? std::span<const Circle>(circles) : std::span<const Circle>();
    // Compared with no tolerance, hit or miss as well as distance. The tree may skip what a ray
    // cannot reach, but must not change the result by even a rounding error.
    ASSERT_EQ(w.castRay(from, angle, maxRange, extra),
              w.castRayEverywhere(from, angle, maxRange, extra))
        << "ray " << i << " from " << from.x << ", " << from.y << " at " << angle;
    // Every fifth disc is tiny, so it can fit into gaps where a robot-sized one would collide.
    const Circle disc{from, i % 5 == 0 ? 1.0 : 210.0};
    ASSERT_EQ(w.collides(disc, extra), w.collidesEverywhere(disc, extra))
        << "disc " << i << " at " << from.x << ", " << from.y;
  }
}

// The rows aim at the tree's extremes: nothing to index, a single wall, long walls whose bounds
// overlap widely, and things crowded so closely that splitting them by position hardly helps. The
// row's name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    WorldGeometry, IndexMatchesScan,
    ::testing::Values(RandomWorld{"Empty", 1, 0, 0, 5000, 1000, 0},
                      RandomWorld{"OneWall", 2, 1, 0, 3000, 4000, 0},
                      RandomWorld{"ShortWallsCrowded", 3, 2000, 0, 10'000, 600, 0},
                      RandomWorld{"LongWallsSparse", 4, 50, 0, 20'000, 30'000, 0},
                      RandomWorld{"ObstaclesOnly", 5, 0, 1500, 15'000, 800, 0},
                      RandomWorld{"MixedOnAGrid", 6, 1000, 1000, 10'000, 2000, 500},
                      RandomWorld{"FineGridSharedEnds", 7, 3000, 300, 4000, 400, 100},
                      RandomWorld{"KilometreWide", 8, 5000, 5000, 1'000'000, 50'000, 0},
                      RandomWorld{"AllOnePlace", 9, 500, 500, 10, 300, 10}),
    [](const ::testing::TestParamInfo<RandomWorld>& row) { return row.param.name; });
