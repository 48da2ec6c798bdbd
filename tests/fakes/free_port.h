// free_port: a TCP port on the loopback addresses that this test process alone has been
// handed, for servers a test starts and for a closed port a client must fail against.
//
// Ports come from 20000-32767, below the kernel's ephemeral range (32768 and up), so no
// client's outgoing connection and no server bound to port 0 ever takes one. Each port
// handed out is claimed for the life of the process with a lock on a file named after
// it (in $TMPDIR/rookwatchd-test-ports), so test processes running side by side never
// get the same port, and it was bindable on 127.0.0.1 when handed out. Any thread;
// throws std::runtime_error only when every port of the range is taken.
//
// loopback_block: for servers that must listen on a fixed port (Redis's own 6379, the
// alert receiver's), a block of loopback addresses "127.<b>.<c>." (b 100-199, c 1-250;
// the caller appends the last number) claimed for the life of the process the same
// way, so no other test process listens anywhere in it. The same block for every call
// of one process.
#pragma once

#include <string>

namespace rookwatchd::testing {

int free_port();
const std::string& loopback_block();

}  // namespace rookwatchd::testing
