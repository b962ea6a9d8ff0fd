/* A C window on the engine's socket, kernel-net and kernel-ipsec pieces and
 * on the frame path of receive_datagram, for tests written in C++ (the
 * pieces speak strongSwan's C types). The engine's process-wide state is set
 * up by hand: the library (and libipsec when asked) is initialised, the
 * hooks point at a dummy context, and a socket pair is open, but no daemon
 * runs, so nothing reads the socket pair except these probes. */
#ifndef KVR_PIECES_PROBE_H
#define KVR_PIECES_PROBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The context the probes' engine state runs under. */
extern const int kvr_probe_context;

bool kvr_probe_setup(const char *gateway, const char *local, bool with_ipsec);
void kvr_probe_teardown(void);
void kvr_probe_set_stopping(bool stopping);
void kvr_probe_set_local(const char *local); /* NULL clears it */

/* Reads one pending frame from the socket pair without waiting; its length,
 * or -1 when none is pending. */
long kvr_probe_read_frame(uint8_t *buffer, size_t size);

/* Socket piece: receive() on the next frame (which must be pending).
 * Returns the status; on SUCCESS the packet's addresses ("a.b.c.d:port")
 * and payload. */
int kvr_probe_socket_receive(char *source, char *destination, size_t text_size, uint8_t *data, size_t *len);
/* Socket piece: send() to dest:port; the status. */
int kvr_probe_socket_send(const char *dest, uint16_t port, const uint8_t *data, size_t len);
uint16_t kvr_probe_socket_port(bool nat_t);
int kvr_probe_status_success(void);
int kvr_probe_status_failed(void);
int kvr_probe_status_not_supported(void);

/* Kernel-net piece. Answers "a.b.c.d" or "" for none. */
void kvr_probe_net_source(const char *dest, char *out, size_t size);
bool kvr_probe_net_interface(const char *host, char *name, size_t size);
/* Addresses the enumerator yields for virtual-only requests, comma separated. */
void kvr_probe_net_addresses(char *out, size_t size);
int kvr_probe_net_add_route(void);

/* Kernel-ipsec piece. */
unsigned kvr_probe_ipsec_features(void);
int kvr_probe_ipsec_add_sa(bool encap);
int kvr_probe_ipsec_update_sa(bool new_encap);

#ifdef __cplusplus
}
#endif

#endif
