/*
 * Implements the in-memory PasswordItems double. add stores each password under a fresh
 * object-path key taken from a rising counter, resolve finds it by the reference's bytes read as
 * text, and remove wipes and drops every item. The fail flags cut each call short, and removes and
 * adds count calls even when they fail.
 */
#include "platform/secretitem/password_item.h"

#include "platform/text/wipe.h"

namespace kvr::secretitem {

std::string referenceText(const Reference& reference) { return std::string(reference.begin(), reference.end()); }

QCoro::Task<DeleteResult> MemoryPasswordItems::remove() {
  ++removes;
  if (failRemove) co_return DeleteResult::failed;
  const bool had = !items.empty();
  // Every password is wiped before clear, so no copy outlives the removal.
  for (auto& [reference, password] : items) wipe(password);
  items.clear();
  co_return had ? DeleteResult::deleted : DeleteResult::notFound;
}

QCoro::Task<std::optional<Reference>> MemoryPasswordItems::add(std::string password) {
  ++adds;
  if (failAdd) {
    wipe(password);
    co_return std::nullopt;
  }
  // next_ starts at 1 and only rises, so the first two adds give keys ending in /1 and /2, and
  // keys never repeat after a remove.
  const std::string path = "/org/freedesktop/secrets/collection/login/" + std::to_string(next_++);
  items[path] = std::move(password);
  if (addWithoutReference) co_return std::nullopt;
  co_return Reference(path.begin(), path.end());
}

QCoro::Task<std::optional<std::string>> MemoryPasswordItems::resolve(Reference reference) {
  if (failResolve) co_return std::nullopt;
  auto it = items.find(referenceText(reference));
  if (it == items.end()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace kvr::secretitem
