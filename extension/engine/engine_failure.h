// Why the IKE engine reports a failure: what the negotiation or the
// established connection ended with, as far as the engine can tell.
#pragma once

namespace kvr {

// The numbers are those of the engine core's kvr_failure_t.
enum class EngineFailure : int {
  // Any other failure (a refused proposal, an unusable configuration, the
  // IKE_SA or CHILD_SA gone).
  negotiation = 0,
  // The gateway refused the user: an AUTHENTICATION_FAILED notification or
  // an EAP failure (wrong password, unknown user).
  authentication = 1,
  // The gateway's certificate is not trusted for the server's host name,
  // the gateway could not prove the identity of the server, or it refused
  // the server identity asked for before any user was authenticated.
  certificate = 2,
  // The gateway did not answer: the retransmissions (or, once up, the dead
  // peer detection) gave up.
  unanswered = 3,
};

}  // namespace kvr
