// The system IKEv2 engine's password item in the user's own Secret Service
// (the session keyring). The root network service cannot read that keyring:
// the host resolves the item's reference itself and hands the secret to the
// service in the start message only, wiping its copies after use.
//
// The item has the attributes service = the reverse-domain prefix and
// ".kelvora-client.ikev2" and account = "active"; its persistent reference is
// the item's stable D-Bus object path. Nothing ever prompts: a locked
// collection fails the operation, and there is no plain-text fallback.
//
// SecretServicePasswordItems (secret_service_password_items.h) talks to the
// Secret Service through libsecret; MemoryPasswordItems is the test double.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace kvr::secretitem {

using Reference = std::vector<std::uint8_t>;

enum class DeleteResult {
  deleted,   // every matching item is gone
  notFound,  // there was none
  failed,    // the service refused, is missing, or the collection is locked
};

class PasswordItems {
 public:
  virtual ~PasswordItems() = default;
  // Deletes every item with the engine's attributes.
  virtual QCoro::Task<DeleteResult> remove() = 0;
  // Adds the item holding password's UTF-8 bytes; its persistent reference, or nothing.
  virtual QCoro::Task<std::optional<Reference>> add(std::string password) = 0;
  // The password kept in the item that reference names; nothing when it cannot be read.
  virtual QCoro::Task<std::optional<std::string>> resolve(Reference reference) = 0;
};

// Items in memory with a control surface; answers on the caller's turn.
// Passwords it lets go of are wiped first, as a real keyring's client does.
class MemoryPasswordItems final : public PasswordItems {
 public:
  QCoro::Task<DeleteResult> remove() override;
  QCoro::Task<std::optional<Reference>> add(std::string password) override;
  QCoro::Task<std::optional<std::string>> resolve(Reference reference) override;

  // The items by reference text.
  std::map<std::string, std::string> items;
  // Failures the test asks for.
  bool failRemove = false, failAdd = false, addWithoutReference = false, failResolve = false;
  int removes = 0, adds = 0;

 private:
  int next_ = 1;
};

// The reference as text (an object path), for tests and messages.
std::string referenceText(const Reference& reference);

}  // namespace kvr::secretitem
