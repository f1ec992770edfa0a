#pragma once
// ServerCommandGet: the request handler of the fingerprint API (/query, /add,
// /remove). The store keeps the enrolment journal.
#include <functional>
#include <mutex>
#include <string>

#include "http/http_listener.h"
#include "store/fingerprint_store.h"

namespace http {

class FingerprintApi {
 public:
  // current_store is called with request_lock held and returns the store of the
  // moment (nullptr when none exists).
  FingerprintApi(std::mutex& request_lock, std::function<store::TDBDigital*()> current_store);

  // Holds request_lock for the whole request. Throws on any error (the listener
  // replies 500 with the message).
  void ServerCommandGet(const Request& request, Response& response);

 private:
  std::mutex& request_lock_;
  std::function<store::TDBDigital*()> current_store_;
};

}  // namespace http
