#include "ConnectionEventHandler.h"

#include <cstdio>
#include <cstdlib>

#include "TextOutput.h"

ConnectionEventHandler::ConnectionEventHandler(ArRobot* robot_)
    : robot(robot_),
      connectedFunctor(this, &ConnectionEventHandler::onConnected),
      connectFailedFunctor(this, &ConnectionEventHandler::onConnectFailed),
      connectionLostFunctor(this, &ConnectionEventHandler::onConnectionLost) {
  robot->addConnectCB(&connectedFunctor, ArListPos::FIRST);
  robot->addFailedConnectCB(&connectFailedFunctor, ArListPos::FIRST);
  robot->addDisconnectNormallyCB(&connectionLostFunctor, ArListPos::FIRST);
  robot->addDisconnectOnErrorCB(&connectionLostFunctor, ArListPos::FIRST);
}

void ConnectionEventHandler::onConnected() {
  world::writeText(stdout, "Connected\n");
  robot->comInt(28, 0);
  robot->comInt(4, 1);
  robot->comInt(92, 0);
}

void ConnectionEventHandler::onConnectFailed() {
  world::writeText(stdout, "Failed to connect.\n");
  robot->stopRunning(true);
  Aria::shutdown();
}

void ConnectionEventHandler::onConnectionLost() {
  // This runs on the robot's thread while the main thread may be printing. Holding the
  // stream's lock until the process is gone keeps this the last line and lets exit()
  // flush a buffer nobody else is writing.
  flockfile(stdout);
  world::writeText(stdout, "Lost connection\n");
  std::exit(EXIT_FAILURE);
}
