/// @file
/// ARIA_API, the callbacks of ArRobot's callback lists and their positions. Part of <aria/Aria.h>,
/// which includes it; include that.
#pragma once

/// Marks what the shared library exports; everything else in it is compiled with hidden
/// visibility. Harmless in the static library and in programs.
#define ARIA_API __attribute__((visibility("default")))

namespace aria_detail {
class Link;
class RobotImpl;
struct Access;
}  // namespace aria_detail

/// A callback without arguments, for the callback lists of ArRobot.
/// @headerfile Aria.h <aria/Aria.h>
class ARIA_API ArFunctor {
 public:
  virtual ~ArFunctor() = default;
  /// Runs the callback.
  virtual void invoke() = 0;
};

/// Calls a member function without arguments on an object; the object must outlive every
/// invocation (the library stops invoking it once Aria::shutdown has returned).
/// @tparam T the object's class
/// @headerfile Aria.h <aria/Aria.h>
template <class T>
class ArFunctorC : public ArFunctor {
 public:
  /// Calls `(object->*method)()` on each invocation.
  ArFunctorC(T* object, void (T::*method)()) : object_(object), method_(method) {}
  /// Calls `(object.*method)()` on each invocation.
  ArFunctorC(T& object, void (T::*method)()) : object_(&object), method_(method) {}
  /// Calls the member function.
  void invoke() override { (object_->*method_)(); }

 private:
  T* object_;
  void (T::*method_)();
};

/// Where a callback goes in its list.
/// @headerfile Aria.h <aria/Aria.h>
class ArListPos {
 public:
  /// The position in a callback list.
  enum Pos {
    FIRST = 1,  ///< in front of the callbacks already in the list
    LAST = 2    ///< after them
  };
};
