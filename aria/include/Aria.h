// Robot interface library: the calls a client program needs to reach a robot server over TCP,
// connect the robot, keep its session alive on a thread of its own and send it commands.
//
// Threads: blockingConnect runs on the caller's thread and invokes the connect and
// failed-connect callbacks there. After runAsync, the robot's cycle thread invokes the
// disconnect-on-error callbacks. stopRunning(true) invokes the disconnect-normally callbacks
// on the calling thread. Callbacks run with no lock of the library held, so they may call
// comInt, stopRunning and Aria::shutdown. Once Aria::shutdown has returned, no callback runs.
// None of the objects here depends on Aria::init having been called first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "AriaVersion.h"

namespace aria_detail {
class Link;
class RobotImpl;
struct Access;
}  // namespace aria_detail

// A callback without arguments.
class ArFunctor {
 public:
  virtual ~ArFunctor() = default;
  virtual void invoke() = 0;
};

// Calls a member function without arguments on an object; the object must outlive every
// invocation (the library stops invoking it once Aria::shutdown has returned).
template <class T>
class ArFunctorC : public ArFunctor {
 public:
  ArFunctorC(T* object, void (T::*method)()) : object_(object), method_(method) {}
  ArFunctorC(T& object, void (T::*method)()) : object_(&object), method_(method) {}
  void invoke() override { (object_->*method_)(); }

 private:
  T* object_;
  void (T::*method_)();
};

// Where a callback goes in its list.
class ArListPos {
 public:
  enum Pos { FIRST = 1, LAST = 2 };
};

// A byte stream to a robot server. Destroying it stops any robot still using it, without
// invoking callbacks, and then closes the stream.
class ArDeviceConnection {
 public:
  virtual ~ArDeviceConnection();
  ArDeviceConnection(const ArDeviceConnection&) = delete;
  ArDeviceConnection& operator=(const ArDeviceConnection&) = delete;

 protected:
  ArDeviceConnection();

 private:
  friend struct aria_detail::Access;
  // Shared with every robot thread sending on it, so that a send never outlives the link.
  std::shared_ptr<aria_detail::Link> link_;
};

class ArTcpConnection : public ArDeviceConnection {
 public:
  // Results of open(); each failure has its own value.
  enum Open {
    OPEN_OK = 0,
    OPEN_NET_FAIL = 1,     // no socket could be created
    OPEN_BAD_HOST = 2,     // the host name does not resolve
    OPEN_CON_REFUSED = 3,  // nothing accepts connections on that port
    OPEN_TIMED_OUT = 4,    // no answer within 5 s
    OPEN_FAILED = 5,       // any other failure (bad port, no route, ...)
  };

  ArTcpConnection();
  ~ArTcpConnection() override;

  // Connects to host:port within 5 s, closing any earlier stream first (and stopping a robot
  // that still used it). Returns OPEN_OK (0) or one of the failure values above.
  int open(const char* host, int port);
  // One sentence for a status of open(), naming host and port of the last attempt, e.g.
  // "Connection refused by 127.0.0.1 port 8101". Valid until the next open() or destruction.
  const char* getOpenMessage(int status);

 private:
  int openStatus_ = OPEN_OK;  // what the last open() returned ...
  int openError_ = 0;         // ... and the system's code behind it (errno or getaddrinfo)
  char message_[256];
};

// A copy of the robot's state as its latest status packet reported it. Every field but the
// sonar comes from that one packet; sonar readings arrive a few per packet, so each entry of
// sonarRange is the latest reading of that sonar.
struct ArRobotStatus {
  double x, y;                         // mm, odometric position as the robot reports it
  double heading;                      // rad, in (-pi, pi]
  double leftVelocity, rightVelocity;  // mm/s
  double batteryVolts;
  bool motorsEnabled;
  int sonarCount;               // how many entries of sonarRange are valid: 1 + the highest sonar
                                // number reported so far (-1 in an entry not reported yet)
  int sonarRange[32];           // mm, the latest reading of each sonar
  std::uint64_t statusPackets;  // status packets decoded since the connection
  bool sonarEnabled;            // any sonar array switched on
  bool moving;                  // the robot says its wheels turn (status type 0x33)
};

class ArRobot {
 public:
  // name is used in the library's messages (null: "robot"). The four
  // booleans are accepted for compatibility and change nothing in this library.
  explicit ArRobot(const char* name = nullptr, bool ignored = true, bool doSigHandle = true,
                   bool normalInit = true, bool addAriaExitCallback = true);
  // Stops the cycle and closes the session (sending CLOSE) without invoking callbacks.
  ~ArRobot();
  ArRobot(const ArRobot&) = delete;
  ArRobot& operator=(const ArRobot&) = delete;

  // Callback lists; FIRST puts the functor at the front of its list, LAST at the back.
  // Lists are invoked in order. A null functor is ignored.
  void addConnectCB(ArFunctor* functor, ArListPos::Pos position = ArListPos::LAST);
  void addFailedConnectCB(ArFunctor* functor, ArListPos::Pos position = ArListPos::LAST);
  void addDisconnectNormallyCB(ArFunctor* functor, ArListPos::Pos position = ArListPos::LAST);
  void addDisconnectOnErrorCB(ArFunctor* functor, ArListPos::Pos position = ArListPos::LAST);

  // The stream to talk through; not owned.
  void setDeviceConnection(ArDeviceConnection* connection);

  // Runs the connection handshake on the calling thread (about 10 s at most against a silent
  // server). True: connected, the connect callbacks have run. False: the failed-connect
  // callbacks have run and one line on standard error says why.
  bool blockingConnect();

  // Starts the robot cycle on its own thread and returns at once. The cycle reads the
  // robot's status, keeps the session alive and, when the link is lost, invokes the
  // disconnect-on-error callbacks once (on the cycle thread) and ends. With
  // stopRunIfNotConnected and no connected robot, nothing is started.
  void runAsync(bool stopRunIfNotConnected);

  // Sends an integer command. Any thread. False when not connected or the send failed.
  bool comInt(std::uint8_t command, std::int16_t argument);

  // The latest status, from any thread, at any time (statusPackets and sonarCount 0 before
  // the first connection). x and y follow the robot's odometry from the value of the first
  // status packet on, across its 15-bit wrap. The state is reset by each new connection and
  // kept after a disconnection.
  ArRobotStatus getStatus() const;

  // Stops the cycle (joining its thread unless called on it). With doDisconnect and a
  // connected robot: sends CLOSE, closes the stream and invokes the disconnect-normally
  // callbacks on the calling thread. Safe at any time, repeatedly, and from callbacks.
  void stopRunning(bool doDisconnect = true);

 private:
  friend struct aria_detail::Access;
  aria_detail::RobotImpl* impl_;
};

class Aria {
 public:
  enum SigHandleMethod { SIGHANDLE_SINGLE = 0, SIGHANDLE_THREAD = 1, SIGHANDLE_NONE = 2 };

  // With SIGHANDLE_THREAD, SIGINT, SIGTERM and SIGHUP are taken on a dedicated thread: every
  // connected robot is sent CLOSE, one line goes to standard error and the process ends with
  // status 128 + the signal number. Call it from the main thread before starting threads of
  // one's own. Other methods install nothing; the two booleans change nothing. Later calls
  // do nothing.
  // A signal that arrives before Aria::shutdown ends the process so even if the signal thread
  // has not run yet: shutdown then handles it (or waits for the signal thread) and does not
  // return.
  static void init(SigHandleMethod method = SIGHANDLE_THREAD, bool initSockets = true,
                   bool sigHandleExitNotShutdown = true);

  // Stops every robot's cycle and closes every session (sending CLOSE) without invoking any
  // callback. Idempotent; callable from a callback on any thread. When it returns, no
  // callback runs any more and no connect attempt is left under way.
  static void shutdown();

  enum LogLevel { LOG_ERROR = 0, LOG_WARNING = 1, LOG_INFO = 2 };
  // Receives each of the library's diagnostic lines (without a newline), e.g. LOG_ERROR and
  // "aria: robot: no answer to SYNC0 from 127.0.0.1 port 8101 within 1 s".
  using LogFunction = std::function<void(LogLevel level, const char* line)>;
  // Routes the library's messages to `function`; an empty one restores the default, one
  // line each on standard error. Any thread, any time. Calls are one at a time, on whichever
  // thread the library reports from; once this returns, the previous function is not called
  // again (unless this is called from inside it, which is allowed). The function must not
  // block for long: the signal thread waits at most 1 s for it before writing to standard
  // error itself.
  static void setLogFunction(LogFunction function);
};
