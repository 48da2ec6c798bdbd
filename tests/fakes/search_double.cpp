/*
 * Runs a Python search server as a child process and steers it over HTTP. start() turns the
 * options into a command line and learns the port from the child's standard output; port_ then
 * serves every later call and survives stop(), so a restart asks for the same port. The public
 * calls build a body and hand it to control(), which frames the request, sends it through
 * exchange() on a new connection and turns any answer but a 200 into an exception.
 */
#include "search_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rookwatchd::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);

// One plain HTTP/1.1 exchange with Connection: close. The double's own control channel
// does not go through the client under test.
std::string exchange(const std::string& host, int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // The ten seconds limit each recv, not the whole exchange. When they run out, recv fails and the
  // read loop ends as it does at a close, so the caller gets whatever had arrived, perhaps
  // nothing.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The host must be a dotted IPv4 address, as inet_pton looks up no names.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot reach the search double at " + host);
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return; without it SIGPIPE could end the test process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // With Connection: close the end of the stream marks the end of the answer, so no length has to
  // be read from its head.
  std::string answer;
  char buf[8192];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

}  // namespace

SearchDouble::SearchDouble(SearchDoubleOptions options) : options_(std::move(options)) { start(); }

void SearchDouble::start() {
  // A second start() while the child runs changes nothing, so no second child is launched.
  if (process_.running()) return;
  // After a stop the double comes back where clients expect it.
  const int port = port_ != 0 ? port_ : options_.port;
  ChildOptions child;
  child.argv = {"python3", SEARCH_DOUBLE_SCRIPT, "--host",        options_.host,
                "--port",  std::to_string(port), "--samples-dir", SEARCH_SAMPLES_DIR};
  if (!options_.scenario_file.empty()) {
    child.argv.insert(child.argv.end(), {"--scenario", options_.scenario_file});
  }
  if (!options_.documents_file.empty()) {
    child.argv.insert(child.argv.end(), {"--documents", options_.documents_file, "--index",
                                         options_.documents_index});
  }
  if (options_.indexing_delay > 0) {
    // to_string writes six decimals: 1.5 is passed as 1.500000.
    child.argv.insert(child.argv.end(),
                      {"--indexing-delay", std::to_string(options_.indexing_delay)});
  }
  child.argv.insert(child.argv.end(), {"--timestamp-field", options_.timestamp_field});
  // The certificate alone switches to https, here and in base_url(), so a key file must be set
  // with it.
  if (!options_.certfile.empty()) {
    child.argv.insert(child.argv.end(),
                      {"--certfile", options_.certfile, "--keyfile", options_.keyfile});
  }
  child.pipe_stdout = true;
  process_.start(child);
  const Fd out = process_.take_stdout();
  try {
    port_ = read_port_line(out.get(), kStartTimeout, "search double");
    // port_ has to be set first, because control() connects to it. With TLS the port line alone
    // counts as ready, since control() speaks plain HTTP.
    if (options_.certfile.empty()) control("GET", "/_double/ping");
  } catch (...) {
    // Ends a child that never became ready; the constructor may be what throws, and then
    // ~SearchDouble() does not run.
    process_.kill();
    throw;
  }
}

SearchDouble::~SearchDouble() { stop(); }

void SearchDouble::stop() { process_.stop(std::chrono::seconds(5)); }

std::string SearchDouble::base_url() const {
  return std::string(options_.certfile.empty() ? "http" : "https") + "://" + options_.host + ":" +
         std::to_string(port_);
}

SearchDouble::Json SearchDouble::control(const std::string& method, const std::string& path,
                                         const std::string& body) const {
  // Content-Length counts bytes, which size() gives for UTF-8 text too. The path goes in as it
  // stands, so it must already be encoded.
  const std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + options_.host +
                              "\r\nConnection: close\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string answer = exchange(options_.host, port_, request);
  const auto head_end = answer.find("\r\n\r\n");
  // An empty answer fails this test as well, so a timeout or a dropped connection also throws.
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || head_end == std::string::npos) {
    throw std::runtime_error("search double refused " + method + " " + path + ": " + answer);
  }
  return Json::parse(answer.substr(head_end + 4));
}

void SearchDouble::set_response(const std::string& index, int status, const std::string& body,
                                const double delay_seconds) {
  Json response = Json::object();
  response["status"] = status;
  response["body"] = body;
  response["delay"] = delay_seconds;
  // A list of one: successive requests start over after the last entry, so each gets this same
  // response.
  set_responses(index, Json::array({response}));
}

void SearchDouble::set_sample(const std::string& index, const std::string& sample_file,
                              const double delay_seconds) {
  Json response = Json::object();
  response["sample"] = sample_file;
  response["delay"] = delay_seconds;
  set_responses(index, Json::array({response}));
}

void SearchDouble::set_responses(const std::string& index, const Json& responses) {
  Json scenario = Json::object();
  scenario["index"] = index;
  scenario["responses"] = responses;
  control("PUT", "/_double/scenario", scenario.dump());
}

void SearchDouble::set_drop(const std::string& index, const std::string& how) {
  Json response = Json::object();
  response["drop"] = how;
  set_responses(index, Json::array({response}));
}

void SearchDouble::clear_scenarios() { control("DELETE", "/_double/scenario"); }

void SearchDouble::add_documents(const std::string& index, const Json& documents) {
  Json loaded = Json::object();
  loaded["index"] = index;
  loaded["documents"] = documents;
  control("PUT", "/_double/documents", loaded.dump());
}

void SearchDouble::clear_documents() { control("DELETE", "/_double/documents"); }

SearchDouble::Json SearchDouble::bulk(const std::string& ndjson) {
  // control() looks only at the HTTP status, so a document refused inside a 200 answer does not
  // throw; the caller has to look at the items.
  return control("POST", "/_bulk", ndjson);
}

SearchDouble::Json SearchDouble::requests() const { return control("GET", "/_double/requests"); }

void SearchDouble::clear_requests() { control("DELETE", "/_double/requests"); }

std::string read_sample(const std::string& file_name) {
  std::ifstream in(std::string(SEARCH_SAMPLES_DIR) + "/" + file_name, std::ios::binary);
  if (!in) throw std::runtime_error("no search sample " + file_name);
  std::ostringstream text;
  // For an empty file this only sets failbit on text, and the result is an empty string.
  text << in.rdbuf();
  return text.str();
}

}  // namespace rookwatchd::testing
