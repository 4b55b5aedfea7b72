// Turns the robot's connection events into the program's reactions.
#pragma once

#include "Aria.h"

class ConnectionEventHandler {
 public:
  explicit ConnectionEventHandler(ArRobot* robot);
  ConnectionEventHandler(const ConnectionEventHandler&) = delete;
  ConnectionEventHandler& operator=(const ConnectionEventHandler&) = delete;

  // Sonar off, motors on, sound off.
  void onConnected();
  void onConnectFailed();
  // Ends the process: the run did not complete.
  void onConnectionLost();

 private:
  ArRobot* robot_;  // not owned
  // Destroyed in reverse order: lost, failed, connected.
  ArFunctorC<ConnectionEventHandler> connectedFunctor_;
  ArFunctorC<ConnectionEventHandler> connectFailedFunctor_;
  ArFunctorC<ConnectionEventHandler> connectionLostFunctor_;
};
