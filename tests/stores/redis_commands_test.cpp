// Key slots, routing keys and the protocol text of commands, with no server: slots
// against values Redis Cluster documents and CLUSTER KEYSLOT answers, the text against
// hiredis's own formatting of the same words.
#include "stores/redis_commands.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <string>
#include <string_view>
#include <vector>

namespace rookwatchd {
namespace {

// The slots are CLUSTER KEYSLOT's answers (redis-server 7.0).
TEST(RedisKeySlot, MatchesTheClusterHashAndItsHashTags) {
  const struct {
    std::string_view key;
    int slot;
  } cases[] = {
      {"123456789", 12739},  // CRC16 (XMODEM) check value 0x31C3, in 14 bits
      {"foo", 12182},
      {"", 0},
      {"user1000", 3443},
      {"{user1000}.following", 3443},  // the tag alone counts
      {"{user1000}.followers", 3443},
      {"foo{}{bar}", 8363},     // empty first tag: the whole key counts
      {"{}", 15257},            // likewise
      {"foo{{bar}}zap", 4015},  // the tag is "{bar"
      {"foo{bar}{zap}", 5061},  // only the first tag: "bar"
      {"bar", 5061},
      {"open{only", 6317},  // no closing brace: the whole key
      {"a{b}", 3300},
  };
  for (const auto& c : cases) EXPECT_EQ(redis_key_slot(c.key), c.slot) << c.key;
}

TEST(RedisRoutingKey, SecondWordOrTheFirstKeyOfAScript) {
  const struct {
    std::vector<std::string_view> argv;
    int key;  // index of the routing word, -1 for none
  } cases[] = {
      {{"GET", "k"}, 1},
      {{"SET", "k", "v"}, 1},
      {{"PING"}, -1},
      {{"EVAL", "return 1", "0"}, -1},
      {{"EVAL", "return 1", "0", "notakey"}, -1},
      {{"EVAL", "return 1", "2", "k1", "k2"}, 3},
      {{"evalsha", "abc", "1", "k"}, 3},
      {{"EvalSha", "abc", "1"}, -1},
      {{"EVALX", "a", "1", "k"}, 1},
  };
  for (const auto& c : cases) {
    const std::string_view* key = redis_routing_key(c.argv);
    if (c.key < 0) {
      EXPECT_EQ(key, nullptr) << c.argv[0] << " of " << c.argv.size();
    } else {
      ASSERT_NE(key, nullptr) << c.argv[0];
      EXPECT_EQ(key, &c.argv[static_cast<std::size_t>(c.key)]) << c.argv[0];
    }
  }
}

// hiredis's text for the words, through its public formatter.
std::string hiredis_text(const std::vector<std::string_view>& argv) {
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  for (const std::string_view word : argv) {
    ptrs.push_back(word.data());
    lens.push_back(word.size());
  }
  char* text = nullptr;
  const int len =
      redisFormatCommandArgv(&text, static_cast<int>(argv.size()), ptrs.data(), lens.data());
  std::string out(text, static_cast<std::size_t>(len));
  redisFreeCommand(text);
  return out;
}

TEST(RedisCommandText, IsWhatHiredisWouldSend) {
  const std::string big(12345, 'x');
  const std::string binary("a\0\r\n$*b", 7);
  std::vector<std::string_view> many;
  for (int i = 0; i < 12; ++i) many.emplace_back(i % 2 == 0 ? "f" : "value");
  const std::vector<std::vector<std::string_view>> cases = {
      {"GET", "k"}, {"SET", "k", ""},      {"SET", big, binary}, many, {"PING"},
      {},           {"HSET", "h", "", ""},
  };
  std::string batch;
  std::string expected_batch;
  for (const auto& argv : cases) {
    std::string text;
    append_redis_command(text, argv);
    EXPECT_EQ(text, hiredis_text(argv)) << argv.size() << " words";
    EXPECT_EQ(redis_command_size(argv), text.size()) << argv.size() << " words";
    append_redis_command(batch, argv);
    expected_batch += hiredis_text(argv);
  }
  EXPECT_EQ(batch, expected_batch) << "commands are appended, never overwritten";
}

}  // namespace
}  // namespace rookwatchd
