/*
 * Turns a JSON file, environment variables and password files into one checked document, and reads
 * settings out of it. load_config_document fixes the order: read the file, lay the environment's
 * values over it, put passwords in place of password_file members, then validate. The first wrong
 * setting found ends the work with a StartupError. The store getters count on a validated
 * document, while the getters for tuning and the log level fall back to defaults when a member is
 * missing. The command line is parsed apart from all this and only yields the path.
 */
#include "rookwatchd/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/command_line.h"
#include "common/errors.h"
#include "common/limited_decode.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/serializer.h"
#include "common/unique_fd.h"
#include "corvane/tls_connection.h"
#include "delivery/alertmanager.h"
#include "elasticsearchclient/elasticsearch_client.h"
#include "http/http.h"
#include "rules/format_template.h"
#include "rules/search_link.h"
#include "runtime/constants.h"
#include "scheduling/coordination.h"

namespace rookwatchd {
namespace {

constexpr const char* kProgram = "rookwatchd";
// A spool this long already holds hours of alerts at any sane rate; more would only
// let a typo take the machine's memory.
constexpr long kSpoolMaxLimit = 1000000;
// The longest first line a password file may have.
constexpr size_t kPasswordLineMax = 4096;
// Shared by the help text and the spec that parse_command_line fills, so both show the same usage.
constexpr const char* kUsageLine = "rookwatchd [-h] [--config CONFIG]";

}  // namespace

void print_daemon_help(std::FILE* out) {
  std::fprintf(out,
               "usage: %s\n\n%s\n\noptions:\n"
               "  -h, --help       show this help message and exit\n"
               "  --config CONFIG  (Optional)Configuration file to use "
               "(default=rookwatchd.conf).\n",
               kUsageLine, kDescription);
}

namespace {

// kText stores the variable's text as it is; kInteger stores a JSON number, which the range checks
// need, as get<double> throws on text.
enum class Conversion { kText, kInteger };

// One row ties an environment variable to document[section][member]: CORVANE_METRICS_PORT=8087
// puts the number 8087 in metrics.port.
struct Override {
  const char* variable;
  const char* section;
  const char* member;
  Conversion conversion;
};

// Applied in this order; a variable sets its member when it is set and not empty.
constexpr Override kOverrides[] = {
    {"CORVANE_LOG_LEVEL", "logging", "level", Conversion::kText},
    {"CORVANE_ALERTING_HOST", "alerting", "host", Conversion::kText},
    {"CORVANE_ALERTING_SSL_CERT", "alerting", "ssl_cert", Conversion::kText},
    {"CORVANE_ALERTING_SSL_KEY", "alerting", "ssl_key", Conversion::kText},
    {"CORVANE_CHECK_STORE_HOST", "check_store", "host", Conversion::kText},
    {"CORVANE_CHECK_STORE_PREFIX", "check_store", "prefix", Conversion::kText},
    {"CORVANE_CHECK_STORE_USERNAME", "check_store", "username", Conversion::kText},
    {"CORVANE_CHECK_STORE_PASSWORD", "check_store", "password", Conversion::kText},
    {"CORVANE_CHECK_STORE_PASSWORD_FILE", "check_store", "password_file", Conversion::kText},
    {"CORVANE_STATE_STORE_HOST", "state_store", "host", Conversion::kText},
    {"CORVANE_STATE_STORE_PREFIX", "state_store", "prefix", Conversion::kText},
    {"CORVANE_STATE_STORE_USERNAME", "state_store", "username", Conversion::kText},
    {"CORVANE_STATE_STORE_PASSWORD", "state_store", "password", Conversion::kText},
    {"CORVANE_STATE_STORE_PASSWORD_FILE", "state_store", "password_file", Conversion::kText},
    {"CORVANE_METRICS_HOST", "metrics", "host", Conversion::kText},
    {"CORVANE_METRICS_PORT", "metrics", "port", Conversion::kInteger},
    {"CORVANE_METRICS_DBNAME", "metrics", "dbname", Conversion::kText},
    {"CORVANE_METRICS_URI", "metrics", "write_uri", Conversion::kText},
    {"CORVANE_SVC_ES_SCHEME", "elasticsearch", "scheme", Conversion::kText},
    {"CORVANE_SVC_ES_HOST", "elasticsearch", "hostname", Conversion::kText},
    {"CORVANE_SVC_ES_PORT", "elasticsearch", "port", Conversion::kInteger},
    {"CORVANE_SVC_ES_USERNAME", "elasticsearch", "username", Conversion::kText},
    {"CORVANE_SVC_ES_PASSWORD", "elasticsearch", "password", Conversion::kText},
    {"CORVANE_SVC_ES_PASSWORD_FILE", "elasticsearch", "password_file", Conversion::kText},
    {"CORVANE_SVC_ES_TS_FIELD", "elasticsearch", "timestamp_field", Conversion::kText},
    {"CORVANE_SVC_ES_WORK_THREADS", "tuning", "worker_threads", Conversion::kInteger},
};

// The reference points into the document, so it is good only while the document lives and the
// section stays in place. A section given as null is present, so it fails the second test and not
// the first.
const Value& section_of(const Value& document, const char* section) {
  const auto it = document.find(section);
  if (it == document.end()) {
    throw StartupError(std::string("configuration: section '") + section + "' is missing");
  }
  if (!it->is_object()) {
    throw StartupError(std::string("configuration: section '") + section +
                       "' must be a JSON object");
  }
  return *it;
}

enum class Kind { kText, kInteger };

// Tests go from the outside in (section, member, type), so the message names the outermost thing
// that is wrong. The value stays out of the message, as the member may be a password. After a
// normal return, at and get on the member are sure to work for text.
void require_member(const Value& document, const char* section, const char* member, Kind kind) {
  const Value& sec = section_of(document, section);
  const auto it = sec.find(member);
  const std::string where = std::string(section) + "." + member;
  if (it == sec.end()) throw StartupError("configuration: '" + where + "' is missing");
  if (kind == Kind::kText && !it->is_string()) {
    throw StartupError("configuration: '" + where + "' must be text");
  }
  if (kind == Kind::kInteger && !is_whole_number(*it)) {
    throw StartupError("configuration: '" + where + "' must be a whole number");
  }
}

// Host and prefix are read with at and get, which throw the JSON library's exceptions and not
// StartupError, so validate_config has to come first. Username and password may be missing; their
// options then keep their defaults.
RedisStoreOptions store_settings(const Value& document, const char* section) {
  const Value& sec = section_of(document, section);
  RedisStoreOptions options;
  options.host = sec.at("host").get<std::string>();
  options.prefix = sec.at("prefix").get<std::string>();
  // An empty text counts as absent (conn_args_of), so a template's "" logs in as before.
  for (const auto& [member, field] :
       {std::pair{"username", &options.username}, std::pair{"password", &options.password}}) {
    if (const auto it = sec.find(member); it != sec.end()) *field = it->get<std::string>();
  }
  return options;
}

}  // namespace

// An outcome without a command line tells the caller to stop with the number beside it: 0 after
// the help, 2 after a usage error.
CommandLineOutcome parse_command_line(int argc, char** argv, std::FILE* out, std::FILE* err) {
  ArgsSpec spec;
  spec.program = kProgram;
  spec.usage = kUsageLine;
  const std::optional<ParsedArgs> args = parse_args(argc, argv, spec, kDefaultConfigPath, err);
  if (!args) return {std::nullopt, 2};
  // Tested before the stray words, so when both were parsed the help wins and the outcome is 0.
  if (args->help) {
    print_daemon_help(out);
    return {std::nullopt, 0};
  }
  if (!args->positional.empty()) {
    std::string rest;
    // The words are joined with single blanks into one message: a and b give "unrecognized
    // arguments: a b".
    for (const std::string& word : args->positional) {
      if (!rest.empty()) rest += ' ';
      rest += word;
    }
    print_usage_error(spec, "unrecognized arguments: " + rest, err);
    return {std::nullopt, 2};
  }
  CommandLine command_line;
  command_line.config_path = args->config_path;
  return {command_line, 0};
}

Value read_config_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw StartupError("cannot read configuration file '" + path + "': " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw StartupError("cannot read configuration file '" + path + "'");
  Value document;
  // The decoder's exception is turned into StartupError so that the message names the file and
  // callers have one type to catch.
  try {
    document = decode_json_limited(text.str());
  } catch (const DecodeError& e) {
    throw StartupError("configuration file '" + path + "' is not valid JSON: " + e.what());
  }
  // The later steps look sections up by name, which a list or a plain number at the top would not
  // allow.
  if (!document.is_object()) {
    throw StartupError("configuration file '" + path + "' must hold one JSON object");
  }
  return document;
}

// An unset variable gives nullopt and a set but empty one gives an empty text; the functions here
// treat both as not given. The value is copied because a later change of the environment may
// invalidate getenv's pointer.
EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// Values are written into the document itself, so validate_config later judges them just as it
// judges those from the file. The document must be an object, which read_config_file ensures.
void apply_env_overrides(Value& document, const EnvLookup& env) {
  for (const Override& o : kOverrides) {
    const auto value = env(o.variable);
    // An empty variable leaves the file's value alone, so the environment can replace a member but
    // not blank it.
    if (!value || value->empty()) continue;
    // operator[] adds a null member when the section is missing, and the next line turns that, or
    // a null from the file, into an empty object. CORVANE_SVC_ES_WORK_THREADS=8 on a file without
    // tuning thus gives {"tuning":{"worker_threads":8}}.
    Value& section = document[o.section];
    if (section.is_null()) section = Value::object();
    if (!section.is_object()) {
      throw StartupError(std::string(o.variable) + ": section '" + o.section +
                         "' of the configuration is not a JSON object");
    }
    if (o.conversion == Conversion::kInteger) {
      const auto number = parse_decimal(*value);
      // Quoting the value is acceptable because the integer rows hold only ports and a thread
      // count. The text rows include passwords, so a message about those must not do the same.
      if (!number) {
        throw StartupError(std::string(o.variable) + ": invalid integer value '" + *value + "'");
      }
      section[o.member] = *number;
    } else {
      section[o.member] = *value;
    }
  }
}

namespace {

// The settings the search client reads, read the way it reads them, so that a value it
// would refuse stops the start (exit 1) instead of every worker later.
void check_search_settings(const Value& document) {
  const Value& section = section_of(document, "elasticsearch");
  if (const auto scheme = section.find("scheme");
      scheme != section.end() && *scheme != "http" && *scheme != "https") {
    throw StartupError("configuration: 'elasticsearch.scheme' must be http or https");
  }
  try {
    // Built only for what its constructor refuses, and destroyed at the end of the block.
    const ElasticsearchApiClient client(section);
  } catch (const Error& e) {
    throw StartupError(std::string("configuration: elasticsearch ") + e.what());
  }
}

// The optional documents link. The template must parse and name an http or https
// address in its own text: a filled value is percent-encoded, so no value can make the
// scheme, and the status page and the alerts carry web links only.
void check_links_settings(const Value& document) {
  if (!document.contains("links")) return;
  const Value& section = section_of(document, "links");
  if (const auto in_text = section.find("in_text");
      in_text != section.end() && !in_text->is_boolean()) {
    throw StartupError("configuration: 'links.in_text' must be true or false");
  }
  if (!section.contains("search_ui")) return;
  require_member(document, "links", "search_ui", Kind::kText);
  // get_ref throws unless the member is text, so require_member has to come first.
  const std::string& tmpl = section.at("search_ui").get_ref<const std::string&>();
  if (!is_web_link(tmpl)) {
    throw StartupError(
        "configuration: 'links.search_ui' must start with http:// or https://, not '" +
        clipped(tmpl, 64) + "'");
  }
  // The parse is done for its exception alone; the field names are not used.
  try {
    (void)template_field_names(tmpl);
  } catch (const TemplateError& e) {
    throw StartupError(std::string("configuration: 'links.search_ui' does not parse: ") +
                       std::string(template_failure_text(e)));
  }
}

// The optional Alertmanager output. Messages name the URL without its user
// information and never show the password.
void check_alertmanager_settings(const Value& document) {
  if (!document.contains("alertmanager")) return;
  const Value& section = section_of(document, "alertmanager");
  require_member(document, "alertmanager", "url", Kind::kText);
  const std::string url = section.at("url").get<std::string>();
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    throw StartupError("configuration: 'alertmanager.url' must be an http or https URL, not '" +
                       printable_url(url) + "'");
  }
  if (url.find_first_of(" \t\r\n") != std::string::npos) {
    throw StartupError("configuration: 'alertmanager.url' '" + printable_url(url) +
                       "' must not hold blanks or line breaks");
  }
  // Presence is what counts, so an empty text is a given one. A password that came from
  // password_file already stands under "password" by now, so a username with a password file makes
  // a complete pair.
  const bool user = section.contains("username");
  const bool password = section.contains("password");
  if (user) require_member(document, "alertmanager", "username", Kind::kText);
  if (password) require_member(document, "alertmanager", "password", Kind::kText);
  if (user != password) {
    throw StartupError(
        "configuration: 'alertmanager.username' and 'alertmanager.password' go together");
  }
  // Fractions are allowed: 0.5 and 300 pass, 0 and 300.5 do not. The type test comes first because
  // get<double> throws on text.
  if (const auto timeout = section.find("timeout");
      timeout != section.end() &&
      (!timeout->is_number() || !(timeout->get<double>() > 0) || timeout->get<double>() > 300)) {
    throw StartupError(
        "configuration: 'alertmanager.timeout' must be a number of seconds above 0, at most 300");
  }
  if (const auto resend = section.find("resend_interval");
      resend != section.end() &&
      (!is_whole_number(*resend) || resend->get<double>() < 1 || resend->get<double>() > 3600)) {
    throw StartupError(
        "configuration: 'alertmanager.resend_interval' must be a whole number of seconds from 1 "
        "to 3600");
  }
}

// The first line of the file, without its line end. Messages name the member and the
// path, never what the file holds.
std::string read_password_file(const std::string& member, const std::string& path) {
  const std::string where = "configuration: '" + member + "': ";
  // The error number is an argument so that errno is read before the message is built; the string
  // work may allocate and change it.
  const auto failed = [&](int error) {
    return StartupError(where + "cannot read '" + path + "': " + std::strerror(error));
  };
  // Not blocking: a FIFO named by mistake gives an error, not a start that never ends.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) throw failed(errno);
  struct stat info {};
  // Asks the open descriptor and not the path, so the file tested is the file read even if the
  // path is replaced in between.
  if (::fstat(fd.get(), &info) != 0) throw failed(errno);
  // A directory can be opened for reading without an error, so it is stopped here and not by the
  // open.
  if (!S_ISREG(info.st_mode)) throw StartupError(where + "'" + path + "' is not a regular file");
  // Reading stops at the end of the first line, or once it is too long to be a password
  // (a wrong path to a large file is not read whole).
  std::string line;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal that interrupts the read is no failure; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failed(errno);
    if (n == 0) break;
    const auto size = static_cast<size_t>(n);
    // With a line feed in the chunk only the bytes before it count, so "abc\nxyz" adds "abc";
    // without one the whole chunk belongs to the line.
    const auto* end = static_cast<const char*>(std::memchr(buf, '\n', size));
    line.append(buf, end != nullptr ? static_cast<size_t>(end - buf) : size);
    // One byte over the limit is let through for a CR: 4096 bytes and a CR make 4097, so reading
    // goes on to the line feed, and the line passes once the CR is gone. Before a read the line
    // holds at most 4097 bytes, so it never grows past 4097 + 512 = 4609.
    if (end != nullptr || line.size() > kPasswordLineMax + 1) break;
  }
  // A file written on Windows ends its lines with CR LF; the CR is not the password's.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kPasswordLineMax) {
    throw StartupError(where + "the first line of '" + path + "' is longer than " +
                       std::to_string(kPasswordLineMax) + " bytes");
  }
  // Later lines are not looked at. Stopping here keeps an empty text, which would count as no
  // password at all, from being used.
  if (line.empty()) throw StartupError(where + "the first line of '" + path + "' is empty");
  return line;
}

}  // namespace

// Puts a password member in place of each password_file, so later code has one place to look. It
// must run after the environment's values are in, since they can name the path, and before
// validate_config, which checks the password.
void read_password_files(Value& document) {
  for (const char* name : {"check_store", "state_store", "elasticsearch", "alertmanager"}) {
    const auto section = document.find(name);
    // A section that is missing or not an object is validate_config's to report.
    if (section == document.end() || !section->is_object()) continue;
    const auto file = section->find("password_file");
    if (file == section->end()) continue;
    const std::string member = std::string(name) + ".password_file";
    if (!file->is_string()) throw StartupError("configuration: '" + member + "' must be text");
    // Copied before the erase, which destroys the element and invalidates the iterator. The member
    // goes even when the path is empty, so no password_file is left in a section that gets this
    // far.
    const std::string path = file->get<std::string>();
    section->erase(file);
    // An empty path counts as absent, as an empty password does.
    if (path.empty()) continue;
    // An empty password beside a path is no conflict; the file's password replaces it. A password
    // from the environment does conflict with a path from the file: CORVANE_CHECK_STORE_PASSWORD
    // set while the file has check_store.password_file ends in this error.
    if (const auto password = section->find("password");
        password != section->end() && *password != "") {
      throw StartupError(std::string("configuration: '") + name + ".password' and '" + member +
                         "' are both given; keep one");
    }
    (*section)["password"] = read_password_file(member, path);
  }
}

Value load_config_document(const std::string& path, const EnvLookup& env) {
  Value document = read_config_file(path);
  apply_env_overrides(document, env);
  read_password_files(document);
  validate_config(document);
  return document;
}

// load_config_document does not call this, so it is a step of its own for the caller. It needs a
// validated document, as at throws the JSON library's exception on a missing member; a failed
// credential check comes out as StartupError.
void check_alerting_credentials(const Value& document) {
  const Value& alerting = document.at("alerting");
  try {
    check_client_credentials(alerting.at("ssl_cert").get<std::string>(),
                             alerting.at("ssl_key").get<std::string>(), std::nullopt);
  } catch (const AlertClientError& e) {
    throw StartupError(std::string("alerting: ") + e.what());
  }
}

// The first failure throws, so one start reports one mistake. The sections links, alertmanager,
// status and tuning may be left out, but a present one must be an object: "tuning": null fails.
// The document is not changed, and defaults for optional members are left to the code that reads
// them.
void validate_config(const Value& document) {
  for (const char* store : {"check_store", "state_store"}) {
    require_member(document, store, "host", Kind::kText);
    require_member(document, store, "prefix", Kind::kText);
    const Value& section = section_of(document, store);
    for (const char* member : {"username", "password"}) {
      if (const auto it = section.find(member); it != section.end() && !it->is_string()) {
        // The value itself stays out of the message: it may be a password.
        throw StartupError(std::string("configuration: '") + store + "." + member +
                           "' must be text");
      }
    }
  }
  require_member(document, "alerting", "host", Kind::kText);
  require_member(document, "alerting", "ssl_cert", Kind::kText);
  require_member(document, "alerting", "ssl_key", Kind::kText);
  const Value& alerting = section_of(document, "alerting");
  // Ranges are compared as double because a narrowing cast could bring a huge number into range:
  // 4294967297 cut to 32 bits is 1. Both ends, 0 and 1000000, pass.
  if (const auto spool = alerting.find("spool_max");
      spool != alerting.end() && (!is_whole_number(*spool) || spool->get<double>() < 0 ||
                                  spool->get<double>() > kSpoolMaxLimit)) {
    throw StartupError("configuration: 'alerting.spool_max' must be a whole number from 0 to " +
                       std::to_string(kSpoolMaxLimit));
  }
  // Compared as JSON values, so a number or a list equals neither word and is refused without a
  // type test of its own.
  if (const auto mode = alerting.find("error_alerts");
      mode != alerting.end() && *mode != "every_run" && *mode != "on_change") {
    throw StartupError(
        "configuration: 'alerting.error_alerts' must be \"every_run\" or \"on_change\"");
  }
  require_member(document, "metrics", "host", Kind::kText);
  require_member(document, "metrics", "port", Kind::kInteger);
  require_member(document, "metrics", "dbname", Kind::kText);
  require_member(document, "metrics", "write_uri", Kind::kText);
  if (const Value& metrics = section_of(document, "metrics");
      metrics.contains("write_results") && !metrics.at("write_results").is_boolean()) {
    throw StartupError("configuration: 'metrics.write_results' must be true or false");
  }
  require_member(document, "elasticsearch", "hostname", Kind::kText);
  require_member(document, "elasticsearch", "timestamp_field", Kind::kText);
  check_search_settings(document);
  check_alertmanager_settings(document);
  check_links_settings(document);
  coordination_settings(document);
  // at and get cannot fail here, since require_member has already shown the port to be a whole
  // number.
  const double metrics_port = section_of(document, "metrics").at("port").get<double>();
  if (metrics_port < 1 || metrics_port > 65535) {
    throw StartupError("configuration: 'metrics.port' must be a port number from 1 to 65535");
  }
  if (document.contains("status")) {
    require_member(document, "status", "host", Kind::kText);
    require_member(document, "status", "port", Kind::kInteger);
    const double status_port = section_of(document, "status").at("port").get<double>();
    if (status_port < 1 || status_port > 65535) {
      throw StartupError("configuration: 'status.port' must be a port number from 1 to 65535");
    }
  }
  if (document.contains("tuning")) {
    const Value& tuning = section_of(document, "tuning");
    // No upper limit is set here: worker_count lowers a larger number to kWorkerThreadsMax and
    // does not refuse it.
    const auto it = tuning.find("worker_threads");
    if (it != tuning.end() && (!is_whole_number(*it) || it->get<double>() < 1)) {
      throw StartupError(
          "configuration: 'tuning.worker_threads' must be a whole number of at least 1");
    }
    if (const auto scriptlets = tuning.find("scriptlets");
        scriptlets != tuning.end() && !scriptlets->is_boolean()) {
      throw StartupError("configuration: 'tuning.scriptlets' must be true or false");
    }
    // A period of 0 is refused for these two, while scriptlet_timeout and history_per_object below
    // accept 0. 86400 seconds are one day.
    for (const char* member : {"check_interval", "expiry_feed_interval"}) {
      const auto period = tuning.find(member);
      if (period != tuning.end() && (!is_whole_number(*period) || period->get<double>() < 1 ||
                                     period->get<double>() > 86400)) {
        throw StartupError(std::string("configuration: 'tuning.") + member +
                           "' must be a whole number of seconds from 1 to 86400");
      }
    }
    if (const auto limit = tuning.find("scriptlet_timeout");
        limit != tuning.end() &&
        (!is_whole_number(*limit) || limit->get<double>() < 0 || limit->get<double>() > 86400)) {
      throw StartupError(
          "configuration: 'tuning.scriptlet_timeout' must be a whole number of seconds from 0 "
          "to 86400");
    }
    if (const auto keep = tuning.find("history_per_object");
        keep != tuning.end() &&
        (!is_whole_number(*keep) || keep->get<double>() < 0 || keep->get<double>() > 1000)) {
      throw StartupError(
          "configuration: 'tuning.history_per_object' must be a whole number from 0 to 1000");
    }
  }
}

// Works on a document that was not validated too: a missing or unfit member leaves the fallback,
// which goes through the same upper limit.
int worker_count(const Value& document, int fallback) {
  int count = fallback;
  const auto tuning = document.find("tuning");
  if (tuning != document.end() && tuning->is_object()) {
    const auto it = tuning->find("worker_threads");
    if (it != tuning->end() && is_whole_number(*it)) {
      // The clamp must come before the cast, because converting a double outside int's range is
      // undefined. 1000000000000 becomes INT_MAX, and the last line then takes the smaller of that
      // and kWorkerThreadsMax.
      count = static_cast<int>(std::clamp(it->get<double>(), double{INT_MIN}, double{INT_MAX}));
    }
  }
  return std::min(count, kWorkerThreadsMax);
}

// A non-empty DEBUG variable wins whatever its text, so DEBUG=0 also means debug; after it comes
// logging.level, then info. A bad level is not an error: the complaint goes to *problem, which may
// be null and is left untouched when the level is fine.
spdlog::level::level_enum log_threshold(const Value& document, const EnvLookup& env,
                                        std::string* problem) {
  const auto debug = env("DEBUG");
  if (debug && !debug->empty()) return spdlog::level::debug;
  const auto logging = document.find("logging");
  if (logging == document.end() || !logging->is_object()) return spdlog::level::info;
  const Value& section = *logging;
  const auto level = section.find("level");
  if (level == section.end() || level->is_null()) return spdlog::level::info;
  if (level->is_string()) {
    std::string name = level->get<std::string>();
    // Names match in any case, so Warn gives warn. The unsigned char parameter is needed because
    // toupper is undefined for negative values, which bytes above 127 can be as plain char.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (name.empty() || name == "INFO") return spdlog::level::info;
    if (name == "DEBUG") return spdlog::level::debug;
    if (name == "WARNING" || name == "WARN") return spdlog::level::warn;
    if (name == "ERROR") return spdlog::level::err;
    if (name == "CRITICAL") return spdlog::level::critical;
  }
  // Reached by an unknown name and also by a value that is not text, such as 10.
  if (problem != nullptr) {
    // An override from the environment may hold any bytes: those that are not UTF-8 are
    // shown as U+FFFD rather than failing the start-up with no word.
    *problem = "logging.level " + level->dump(-1, ' ', false, Value::error_handler_t::replace) +
               " is not a level name (DEBUG, INFO, WARNING, ERROR); using INFO";
  }
  return spdlog::level::info;
}

// nullopt means not given or not a number, and leaves the default to the caller. No range is
// applied here; that is validate_config's part.
std::optional<double> tuning_seconds(const Value& document, const char* member) {
  const auto tuning = document.find("tuning");
  if (tuning == document.end() || !tuning->is_object()) return std::nullopt;
  const auto it = tuning->find(member);
  if (it == tuning->end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Only a literal false turns scriptlets off; a missing section, a missing member or a value of
// another type leaves them on.
bool scriptlets_enabled(const Value& document) {
  const auto tuning = document.find("tuning");
  if (tuning == document.end() || !tuning->is_object()) return true;
  const auto it = tuning->find("scriptlets");
  return it == tuning->end() || !it->is_boolean() || it->get<bool>();
}

// A configured 0 is passed on as 0 and does not bring in the default, because the test is whether
// a number is present. validate_config keeps the value within 0 to 86400, so the cast to an
// integer fits.
std::chrono::seconds scriptlet_time_limit(const Value& document) {
  const std::optional<double> seconds = tuning_seconds(document, "scriptlet_timeout");
  return std::chrono::seconds(seconds ? static_cast<std::int64_t>(*seconds)
                                      : kScriptletTimeLimitSecs);
}

// Differs from state_store_settings in the serializer as well as the section: this store gets
// json_serializer, while the other keeps what RedisStoreOptions starts with.
RedisStoreOptions check_store_settings(const Value& document) {
  RedisStoreOptions options = store_settings(document, "check_store");
  options.serializer = json_serializer();
  return options;
}

RedisStoreOptions state_store_settings(const Value& document) {
  return store_settings(document, "state_store");
}

}  // namespace rookwatchd
