// The public header under both names in one program: <aria/Aria.h> as documented and <Aria.h>
// as programs written for 1.0 have it. Both name one file, so nothing is defined twice.
#include <Aria.h>
#include <aria/Aria.h>

#include <cstdio>

int main() {
  ArTcpConnection connection;
  // Nothing listens on port 1 of loopback: refused at once, with the library's sentence.
  const int status = connection.open("127.0.0.1", 1);
  std::printf("aria %s: %s\n", ARIA_VERSION_STRING, connection.getOpenMessage(status));
  return status == ArTcpConnection::OPEN_CON_REFUSED ? 0 : 1;
}
