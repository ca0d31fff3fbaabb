// Starting a plain-TCP connection with its loop's deadline sweep already in hand.
#pragma once

#include "server/listener.hpp"

namespace kestro {

class DeadlineSweep;

// start_plain_connection with `sweep`, the deadline sweep of the socket's loop, which the other
// form looks up for each connection (the loop's service registry: a lock and a walk).
void start_plain_connection(ConnectionTaskInput input, TaskSet::Member member, bool fresh, DeadlineSweep& sweep);

}  // namespace kestro
