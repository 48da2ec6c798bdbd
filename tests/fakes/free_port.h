// free_port: a TCP port on 127.0.0.1 that nothing listens on at the time of the call,
// for servers a test starts and for a closed port a client must fail against. Any
// thread; throws nothing (gives 0 when the system has no socket to spare).
#pragma once

namespace rookwatchd::testing {

int free_port();

}  // namespace rookwatchd::testing
