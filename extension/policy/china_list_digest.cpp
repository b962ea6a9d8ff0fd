// Digest of resources/china-ipv4.txt, shipped together with it.
// scripts/gen-china-list.py prints the new value when the list is regenerated.
#include "extension/policy/route_policy.h"

namespace kvr::RoutePolicy {

const std::string_view kChinaListSHA256 = "ad474f5dd8f1136990230a19e2b1bde8f0cfb9f1d6d9d502e81ba6d0703a458e";

}  // namespace kvr::RoutePolicy
