/* The least a client of the robot server can do in one run, as a baseline for whole
 * robot-path runs: connect to 127.0.0.1:8101, SYNC0, SYNC1, SYNC2, OPEN and PULSE, wait for
 * the first status packet, send robot-path's three configuration commands (SONAR 0, ENABLE 1,
 * SOUNDTOG 0), CLOSE and exit. Plain C and libc only, no deadlines beyond a 2 s receive
 * timeout: it is a measuring stick, not a client to copy. Exits 1 on any failure. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static int fd = -1;

static int sendBytes(const unsigned char* p, size_t n) {
  return send(fd, p, n, MSG_NOSIGNAL) == (ssize_t)n ? 0 : -1;
}

/* Reads until a whole frame whose type byte is `type` (or, for type 0x30, any status packet)
 * has arrived. Minimal framing: header, count, body, checksum not checked. */
static int waitFor(unsigned char type) {
  static unsigned char buf[4096];
  static size_t len = 0;
  for (;;) {
    size_t i = 0;
    while (i + 3 <= len) {
      if (buf[i] != 0xFA || buf[i + 1] != 0xFB) {
        ++i;
        continue;
      }
      size_t total = (size_t)buf[i + 2] + 3;
      if (i + total > len) break;
      unsigned char t = buf[i + 3];
      int hit = type == 0x30 ? (t >= 0x30 && t <= 0x3F) : t == type;
      memmove(buf, buf + i + total, len - i - total);
      len -= i + total;
      i = 0;
      if (hit) return 0;
    }
    if (i > 0) {
      memmove(buf, buf + i, len - i);
      len -= i;
    }
    ssize_t n = recv(fd, buf + len, sizeof buf - len, 0);
    if (n <= 0) return -1;
    len += (size_t)n;
  }
}

int main(void) {
  static const unsigned char sync0[] = {0xFA, 0xFB, 0x03, 0x00, 0x00, 0x00};
  static const unsigned char sync1[] = {0xFA, 0xFB, 0x03, 0x01, 0x00, 0x01};
  static const unsigned char sync2[] = {0xFA, 0xFB, 0x03, 0x02, 0x00, 0x02};
  static const unsigned char config[] = {
      0xFA, 0xFB, 0x06, 0x1C, 0x3B, 0x00, 0x00, 0x1C, 0x3B, /* SONAR 0 */
      0xFA, 0xFB, 0x06, 0x04, 0x3B, 0x01, 0x00, 0x05, 0x3B, /* ENABLE 1 */
      0xFA, 0xFB, 0x06, 0x5C, 0x3B, 0x00, 0x00, 0x5C, 0x3B, /* SOUNDTOG 0 */
  };
  struct sockaddr_in a;
  struct timeval tv = {2, 0};
  int one = 1;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(8101);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("minimal_client: connect to 127.0.0.1 port 8101");
    return 1;
  }
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (sendBytes(sync0, sizeof sync0) || waitFor(0x00) || sendBytes(sync1, sizeof sync1) ||
      waitFor(0x01) || sendBytes(sync2, sizeof sync2) || waitFor(0x02) ||
      sendBytes(sync1, sizeof sync1) /* OPEN */ || sendBytes(sync0, sizeof sync0) /* PULSE */ ||
      waitFor(0x30) || sendBytes(config, sizeof config) ||
      sendBytes(sync2, sizeof sync2) /* CLOSE */) {
    fprintf(stderr, "minimal_client: handshake with 127.0.0.1 port 8101 failed\n");
    return 1;
  }
  close(fd);
  puts("Connected");
  return 0;
}
