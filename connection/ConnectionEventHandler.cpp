#include "ConnectionEventHandler.h"

#include <cstdio>
#include <cstdlib>

#include "TextOutput.h"

ConnectionEventHandler::ConnectionEventHandler(ArRobot* robot)
    : robot_(robot),
      connectedFunctor_(this, &ConnectionEventHandler::onConnected),
      connectFailedFunctor_(this, &ConnectionEventHandler::onConnectFailed),
      connectionLostFunctor_(this, &ConnectionEventHandler::onConnectionLost) {
  robot_->addConnectCB(&connectedFunctor_, ArListPos::FIRST);
  robot_->addFailedConnectCB(&connectFailedFunctor_, ArListPos::FIRST);
  robot_->addDisconnectNormallyCB(&connectionLostFunctor_, ArListPos::FIRST);
  robot_->addDisconnectOnErrorCB(&connectionLostFunctor_, ArListPos::FIRST);
}

void ConnectionEventHandler::onConnected() {
  world::writeText(stdout, "Connected\n");
  robot_->comInt(28, 0);
  robot_->comInt(4, 1);
  robot_->comInt(92, 0);
}

void ConnectionEventHandler::onConnectFailed() {
  world::writeText(stdout, "Failed to connect.\n");
  robot_->stopRunning(true);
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
