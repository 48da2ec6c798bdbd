// Failure kinds. One base type; a subclass for each failure a caller must tell apart.
// Messages are fixed texts where the behaviour names one.
#pragma once

#include <stdexcept>
#include <string>

namespace rookwatchd {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Start-up cannot go on (bad configuration, unreadable file); main maps it to exit 1.
class StartupError : public Error {
 public:
  using Error::Error;
};

// An in-memory store was asked for a name it does not hold.
class NotFoundError : public Error {
 public:
  using Error::Error;
};

// A stored byte string could not be decoded, or a value could not be encoded.
class SerializerError : public Error {
 public:
  using Error::Error;
};

// A value whose encoding is longer than its store takes; nothing was written.
class ValueTooLargeError : public SerializerError {
 public:
  using SerializerError::SerializerError;
};

// The connection to a store failed (refused, lost, timed out). The connection is
// reopened at the next command.
class StoreConnectionError : public Error {
 public:
  using Error::Error;
};

// The store answered a command with an error reply; what() is the server's text.
class StoreReplyError : public Error {
 public:
  using Error::Error;
};

// A message template could not be filled (unknown field, bad format spec, stray brace).
class TemplateError : public Error {
 public:
  using Error::Error;
};

// A template names a field the record does not hold; `field` is its name.
class TemplateFieldError : public TemplateError {
 public:
  explicit TemplateFieldError(std::string field)
      : TemplateError("field '" + field + "' is not in the result"), field_(std::move(field)) {}
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// An HTTP request failed before a whole response arrived (refused, reset, name not
// resolved, TLS or certificate failure). Never a timeout: see TimeoutError.
class TransportError : public Error {
 public:
  using Error::Error;
};

// An HTTP request took longer than its time-out (connecting or waiting for the answer).
class TimeoutError : public Error {
 public:
  using Error::Error;
};

// A search request could not be built from a rule (missing field, bad relative time,
// aggregation options that do not fit).
class RequestError : public Error {
 public:
  using Error::Error;
};

}  // namespace rookwatchd
