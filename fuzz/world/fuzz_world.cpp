// World files under arbitrary text: either one WorldError line naming the file, or a world
// whose start poses are free, on which rays and collisions answer sanely.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "robotsim/World.h"

namespace {

[[noreturn]] void fail(const char* what, int line) {
  std::fprintf(stderr, "fuzz_world: broken at line %d: %s\n", line, what);
  std::abort();
}
#define CHECK(cond)                     \
  do {                                  \
    if (!(cond)) fail(#cond, __LINE__); \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  try {
    const robotsim::World world = robotsim::World::parse(text, "fuzz.json");
    CHECK(!world.starts().empty());
    for (const robotsim::Pose& p : world.starts()) {
      CHECK(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.th));
      CHECK(!world.collides({{p.x, p.y}, robotsim::kRobotRadiusMm}));
      for (int i = 0; i < 16; ++i) {
        const auto range = world.castRay({p.x, p.y}, i * 0.3927, 5000);
        CHECK(!range || (*range > 0 && *range < 5000));
      }
    }
  } catch (const robotsim::WorldError& e) {
    const std::string what = e.what();
    CHECK(what.rfind("world fuzz.json: ", 0) == 0);
    CHECK(what.find('\n') == std::string::npos);
  }
  return 0;
}
