// What the Redis connection needs to know of a command before it sends it: the hash slot
// its key belongs to on a Redis Cluster, and its text in the protocol (RESP), so that a
// batch can be laid out in one buffer.
// Pure functions, thread-safe; append_redis_command throws only std::bad_alloc.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace rookwatchd {

// The Redis Cluster hash slot (0 to 16383) of a key: CRC16 (XMODEM) of the key, or of its
// hash tag, the part between the first "{" and the next "}" when that part is not empty.
int redis_key_slot(std::string_view key);

// The key a command is routed by: the second word, or for EVAL and EVALSHA (in any case)
// with keys the first key (the fourth word); null when the command names none.
const std::string_view* redis_routing_key(std::span<const std::string_view> argv);

// The command in the protocol's form, "*<argc>\r\n" and then "$<len>\r\n<arg>\r\n" per
// word, as redisFormatCommandArgv lays it out; redis_command_size gives its length.
std::size_t redis_command_size(std::span<const std::string_view> argv);
void append_redis_command(std::string& out, std::span<const std::string_view> argv);

}  // namespace rookwatchd
