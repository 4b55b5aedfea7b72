// Built against aria::aria from add_subdirectory: the header, the version macros and the
// library link, and a log function receives the library's message instead of standard error.
#include <Aria.h>

#include <cstdio>
#include <cstring>
#include <string>

int main() {
  std::string logged;
  Aria::setLogFunction([&](Aria::LogLevel, const char* line) { logged += line; });
  ArRobot robot("consumer");
  if (robot.blockingConnect()) return 1;  // no device connection: must fail, and say so
  Aria::setLogFunction(nullptr);
  if (logged.find("no device connection") == std::string::npos) {
    std::fprintf(stderr, "version_check: the library's message did not arrive: '%s'\n",
                 logged.c_str());
    return 1;
  }
  std::printf("aria %s (%d.%d.%d)\n", ARIA_VERSION_STRING, ARIA_VERSION_MAJOR, ARIA_VERSION_MINOR,
              ARIA_VERSION_PATCH);
  return 0;
}
