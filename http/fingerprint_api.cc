#include "http/fingerprint_api.h"

#include "base/cp1252.h"
#include "base/error.h"
#include "base/integer_text.h"

namespace http {
namespace {

// A request that arrives while the store is being replaced, or after it failed to
// start, finds none; it is answered as an error rather than reaching a store that
// does not exist.
constexpr char kNoStore[] = "Banco de digitais indispon\xEDvel";

}  // namespace

FingerprintApi::FingerprintApi(std::mutex& request_lock,
                               std::function<store::TDBDigital*()> current_store)
    : request_lock_(request_lock), current_store_(std::move(current_store)) {}

void FingerprintApi::ServerCommandGet(const Request& request, Response& response) {
  std::scoped_lock lock(request_lock_);
  const bool selects_operation =
      request.path == "/query" || request.path == "/add" || request.path == "/remove";
  if (!selects_operation) return;
  store::TDBDigital* store = current_store_();
  if (store == nullptr) throw base::Error(kNoStore);

  if (request.path == "/query") {
    const std::int32_t id = store->Identify(base::Cp1252ToUtf16(request.Param("fir")));
    response.text = std::to_string(id);
  } else if (request.path == "/add") {
    // The store journals the enrolment before it answers.
    response.text = std::to_string(store->AddUser(request.Param("fir")));
  } else {
    const std::int32_t id = base::IntegerTextOrThrow(request.Param("id"));
    response.text = std::to_string(store->RemoveUser(id) ? 1 : 0);
  }
}

}  // namespace http
